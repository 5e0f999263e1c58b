// The backup item action for Cluster API Clusters: stores a paused,
// annotated copy of the Cluster and names the objects to back up with it.
#pragma once

#include <memory>

#include "kube/client_config.h"
#include "plugin/backup/additional_resources.h"
#include "plugin/core/backup_snapshot.h"
#include "plugin/framework/backup_item_action.h"
#include "plugin/framework/logger.h"
#include "plugin/framework/server_mux.h"

namespace cbp::backup {

// What one Cluster item yields: the stored copy and the objects to back up
// with it, each with the reason it was included.
struct ClusterCollection {
  nlohmann::json StoredItem;
  std::string Approach;
  std::vector<CollectedItem> Items;
  std::vector<CollectionWarning> Warnings;  // what was logged as warnings for the Cluster
};

// The namespace that the backup record names in its metadata ("" when it
// names none): the configuration of the action is read there.
std::string BackupNamespace(const nlohmann::json& backup);

// The backup record's UID ("" when it has none): the calls of one backup
// share their reads under it.
std::string BackupUID(const nlohmann::json& backup);

// The work of Execute after its first log line: the stored copy, then the
// collector chosen by the configuration of the backup's namespace. Both the
// plugin and the operators' preview run exactly this.
Result<ClusterCollection> CollectClusterBackup(const FieldLogger& logger,
                                               const kube::ClientConfig& config,
                                               const nlohmann::json& item,
                                               const nlohmann::json& backup,
                                               ProgressFunc progress = nullptr,
                                               SnapshotStore* snapshots = nullptr);

// Whether a call's failure may come from a listing taken before objects
// were deleted or created: a 404 on an object or a resource that was
// listed, or a reference to an object the listing lacks.
bool ListingLooksStale(const Error& err);

class BackupClusterAction final : public BackupItemAction {
 public:
  BackupClusterAction(FieldLogger logger, kube::ClientConfig config,
                      SnapshotLimits limits = SnapshotLimits())
      : logger_(std::move(logger)),
        config_(std::move(config)),
        snapshots_(std::make_unique<SnapshotStore>(limits)) {}

  // Applies to "cluster.cluster.x-k8s.io" only.
  Result<ResourceSelector> AppliesTo() override;

  // The stored copy of `item` (pruned to the schema of its version, paused,
  // annotated) and the objects to back up with it. Safe to call
  // concurrently: every call makes its own clients.
  Result<ExecuteOutput> Execute(const nlohmann::json& item, const nlohmann::json& backup) override;

  // The stored copy alone (steps that make no request). `*keptWhole`, when
  // given, tells whether the item's version had no schema to prune it by.
  static Result<nlohmann::json> StoredCopy(const nlohmann::json& item, bool* keptWhole = nullptr);

  const kube::ClientConfig& Config() const { return config_; }

  // The snapshots of the backups in progress.
  SnapshotStore& Snapshots() { return *snapshots_; }

 private:
  FieldLogger logger_;
  kube::ClientConfig config_;
  std::unique_ptr<SnapshotStore> snapshots_;
};

// Loads the client configuration by the standard rules (falling back to the
// in-cluster configuration) and checks that a client can be made from it.
Result<std::shared_ptr<BackupClusterAction>> NewBackupClusterAction(const FieldLogger& logger,
                                                                    const kube::LoadOptions& options);

// The initializer registered under the plugin name: makes the action from
// the environment's client configuration.
Result<Handler> InitializeBackupClusterAction(const FieldLogger& logger);

}  // namespace cbp::backup
