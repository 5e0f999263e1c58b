// The restore item action for Cluster API management clusters. The backup
// server strips every restored object's owner references (their UIDs are
// those of the cluster that was backed up); this action puts them back,
// pointing at the restored owners, once every item of the restore exists,
// checks each restored Cluster and resumes it on request.
//
// Execute makes no API request: it returns the item marked as awaiting its
// owners (kAwaitingOwnersLabel) and starts an operation whose ID carries
// the backed-up owner references. Progress then finds each owner by group,
// kind and name in the target, writes the references with the owners' new
// UIDs and removes the mark, in one write guarded by the object's
// resourceVersion. A Cluster's operation completes once no object of its
// namespace (or of its class's) awaits its owners and the objects the
// Cluster names exist; with "resume-after-restore" it is then resumed.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "kube/client_config.h"
#include "plugin/action/backup_snapshot.h"
#include "plugin/framework/logger.h"
#include "plugin/framework/restore_item_action.h"
#include "plugin/framework/server_mux.h"

namespace cbp::restore {

// How long the reads of one polling round are shared by the Progress calls
// of a restore: until no call came for `idle`, at most `age`.
inline constexpr std::chrono::seconds kRoundIdle{2};
inline constexpr std::chrono::minutes kRoundMaxAge{5};

// Attempts of one write whose object changed since it was read.
inline constexpr int kMaxWriteAttempts = 5;

class RestoreClusterAction final : public RestoreItemActionV2 {
 public:
  RestoreClusterAction(FieldLogger logger, kube::ClientConfig config);
  ~RestoreClusterAction() override;

  // Every resource: what concerns Cluster API is sorted out by Execute.
  Result<ResourceSelector> AppliesTo() override;
  // Never fails for the item's owners or for a malformed backed-up copy
  // (logged): the restore does not lose an item because of this action.
  Result<RestoreExecuteOutput> Execute(const nlohmann::json& item, std::string_view itemFromBackup,
                                       const nlohmann::json& restore) override;
  Result<OperationProgress> Progress(const std::string& operationID,
                                     const nlohmann::json& restore) override;
  // Writes no owner reference; removes the object's awaiting mark where it
  // can. A Cluster stays paused.
  Status Cancel(const std::string& operationID, const nlohmann::json& restore) override;
  // Always ready: the additional items are created before the item anyway.
  Result<bool> AreAdditionalItemsReady(const std::vector<ResourceIdentifier>& items,
                                       const nlohmann::json& restore) override;

 private:
  FieldLogger logger_;
  kube::ClientConfig config_;
  // The reads of a polling round, per restore.
  std::unique_ptr<action::SnapshotStore> rounds_;
  // Objects whose owners this process has put back ("marker|Kind ns/name"):
  // a round's list of awaiting objects may predate them.
  std::mutex doneMu_;
  std::set<std::string> done_;
};

// The initializer registered under the plugin name.
Result<Handler> InitializeRestoreClusterAction(const FieldLogger& logger);

}  // namespace cbp::restore
