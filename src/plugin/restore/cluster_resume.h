// The resume of a restored Cluster that its check found whole: on request
// of the restore configuration of the restore's namespace
// ("resume-after-restore"), it is unpaused and loses the stored-copy
// annotation; one that was paused before the backup stays paused.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "plugin/framework/restore_item_action.h"
#include "plugin/restore/restore_operation.h"
#include "plugin/restore/restore_round.h"

namespace cbp::restore {

// Resumes the checked Cluster `cluster` (as last read) of `op` when the
// restore configuration asks for it, and ends the operation; `unchecked`
// ends its description (the lists its check had to skip).
OperationProgress ResumeCluster(Round& round, const RestoreOperation& op, const ResourceInfo& resource,
                                const nlohmann::json& cluster, const nlohmann::json& restore,
                                const std::string& unchecked);

}  // namespace cbp::restore
