// The plugin configuration ConfigMap of the backup's namespace and the
// choice of the collector it selects.
#pragma once

#include <memory>
#include <string>

#include "kube/api_client.h"
#include "kube/client_config.h"
#include "plugin/action/additional_resources.h"
#include "plugin/action/backup_snapshot.h"
#include "plugin/framework/logger.h"

namespace cbp::action {

// A Kubernetes client restricted to one namespace (the backup's); an empty
// namespace adds no restriction. It owns the call's one connection.
struct BoundClient {
  std::shared_ptr<kube::ApiClient> API;
  std::string Namespace;
};

// The configuration map: the `data` of the first ConfigMap of the bound
// namespace that carries both plugin configuration labels; empty if none.
Result<PluginConfig> getConfig(const BoundClient& client);

// The approach the configuration asks for; "selective-backup" when it is
// missing, empty or invalid (logged).
std::string getBackupApproach(const FieldLogger& logger, const PluginConfig& config);

// Whether the calls of one backup share their reads: true unless the
// configuration says "per-cluster" (an invalid value is logged).
bool sharesListing(const FieldLogger& logger, const PluginConfig& config);

// The collector for one Cluster item. One connection is made from
// `config` and serves the whole call: the discoverer's clients and the
// configuration lookup in `backupNamespace`. With a `snapshot` (the
// backup's), the configuration and, unless it says "per-cluster", every
// list and read are shared with the other calls of the backup; without,
// all is read anew for every item.
Result<std::unique_ptr<AdditionalResourcesLister>> NewAdditionalResourcesLister(
    const FieldLogger& logger, const kube::ClientConfig& config, const std::string& backupNamespace,
    std::shared_ptr<BackupSnapshot> snapshot = nullptr);

}  // namespace cbp::action
