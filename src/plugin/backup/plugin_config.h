// The plugin configuration ConfigMap of the backup's namespace and the
// choice of the collector it selects.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kube/api_client.h"
#include "kube/client_config.h"
#include "plugin/backup/additional_resources.h"
#include "plugin/core/backup_snapshot.h"
#include "plugin/framework/logger.h"

namespace cbp::backup {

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

// How old the backup's shared listing may be ("listing-max-age": a
// duration such as "5m", "90s" or "1h30m"); the default when missing,
// empty or invalid (logged).
std::chrono::seconds listingMaxAge(const FieldLogger& logger, const PluginConfig& config);

// A duration of whole hours, minutes and seconds ("1h30m", "90s"); none
// when the text is not one.
std::optional<std::chrono::seconds> ParseListingAge(std::string_view text);

// The collector for one Cluster item. One connection is made from
// `config` and serves the whole call: the discoverer's clients and the
// configuration lookup in `backupNamespace`. With a `snapshot` (the
// backup's), the configuration and, unless it says "per-cluster", every
// list and read are shared with the other calls of the backup; without,
// all is read anew for every item.
// A snapshot older than the configuration's listing-max-age is not used:
// `renew` gives the fresh one that takes its place (without `renew`, the
// call lists on its own).
Result<std::unique_ptr<AdditionalResourcesLister>> NewAdditionalResourcesLister(
    const FieldLogger& logger, const kube::ClientConfig& config, const std::string& backupNamespace,
    std::shared_ptr<BackupSnapshot> snapshot = nullptr,
    const std::function<std::shared_ptr<BackupSnapshot>()>& renew = nullptr);

}  // namespace cbp::backup
