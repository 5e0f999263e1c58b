/*
 * Lets the host's item block call and its backup call run on one and the same backup action.
 * SharedBackupAction makes that action once; one handler function hands it out as it is, the other
 * wraps it in an ItemBlockClusterAction, whose GetRelatedItems runs Execute and keeps only the
 * additional items.
 */
#include "plugin/backup/item_block_cluster_action.h"

namespace cbp::backup {

Result<std::vector<ResourceIdentifier>> ItemBlockClusterAction::GetRelatedItems(const nlohmann::json& item,
                                                                              const nlohmann::json& backup) {
  Result<ExecuteOutput> out = backup_->Execute(item, backup);
  if (!out) return Fail(out.error());
  return std::move(out->AdditionalItems);
}

Result<std::shared_ptr<BackupClusterAction>> SharedBackupAction::Get(const FieldLogger& logger) {
  // The lock is held while the action is being made, so concurrent first callers wait for one
  // action instead of each making their own.
  std::lock_guard<std::mutex> lock(mu_);
  if (made_) return made_;
  Result<std::shared_ptr<BackupClusterAction>> action =
      NewBackupClusterAction(logger, kube::LoadOptions::FromEnvironment());
  if (!action) return Fail(action.error());
  made_ = std::move(*action);
  return made_;
}

Result<Handler> BackupHandlerOf(SharedBackupAction& shared, const FieldLogger& logger) {
  Result<std::shared_ptr<BackupClusterAction>> action = shared.Get(logger);
  if (!action) return Fail(action.error());
  return Handler(std::shared_ptr<BackupItemAction>(std::move(*action)));
}

Result<Handler> ItemBlockHandlerOf(SharedBackupAction& shared, const FieldLogger& logger) {
  Result<std::shared_ptr<BackupClusterAction>> backup = shared.Get(logger);
  if (!backup) return Fail(backup.error());
  return Handler(std::shared_ptr<ItemBlockAction>(std::make_shared<ItemBlockClusterAction>(std::move(*backup))));
}

}  // namespace cbp::backup
