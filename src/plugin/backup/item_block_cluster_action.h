// The item block action for Cluster API Clusters: a Cluster's block is
// every object its backup names, so that the host backs them up together
// with the Cluster, at one moment, in one worker.
#pragma once

#include <memory>
#include <mutex>

#include "plugin/backup/backup_cluster_action.h"
#include "plugin/framework/item_block_action.h"
#include "plugin/framework/server_mux.h"

namespace cbp::backup {

class ItemBlockClusterAction final : public ItemBlockAction {
 public:
  // Collects through `backup`: the same configuration, steps and shared
  // listing as its Execute.
  explicit ItemBlockClusterAction(std::shared_ptr<BackupClusterAction> backup) : backup_(std::move(backup)) {}

  // The backup action's: "cluster.cluster.x-k8s.io".
  Result<ResourceSelector> AppliesTo() override { return backup_->AppliesTo(); }

  // Exactly the additional items the backup action's Execute names for the
  // same Cluster and backup record, or its error. The host calls this
  // before Execute for each Cluster: both read the backup's shared listing.
  Result<std::vector<ResourceIdentifier>> GetRelatedItems(const nlohmann::json& item,
                                                          const nlohmann::json& backup) override;

 private:
  std::shared_ptr<BackupClusterAction> backup_;
};

// One backup action made on first use from the environment's client
// configuration, for the backup and item block actions of a process to
// share, so that both read one listing per backup. A failure is returned
// and the next call tries again. Safe for concurrent use.
class SharedBackupAction {
 public:
  Result<std::shared_ptr<BackupClusterAction>> Get(const FieldLogger& logger);

 private:
  std::mutex mu_;
  std::shared_ptr<BackupClusterAction> made_;
};

// What the initializers registered under the plugin name make: the backup
// action and the item block action, both over `shared`'s backup action.
// (Callers wrap them in initializers: a function object returning a Result
// of a Handler is made where the compilers of every build can make it.)
Result<Handler> BackupHandlerOf(SharedBackupAction& shared, const FieldLogger& logger);
Result<Handler> ItemBlockHandlerOf(SharedBackupAction& shared, const FieldLogger& logger);

}  // namespace cbp::backup
