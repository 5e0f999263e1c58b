// The check of a restored Cluster once its own owner references are back:
// the objects it names exist, and every object that belongs to it has its
// owners back or failed, as the failures recorded on it tell.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "plugin/framework/restore_item_action.h"
#include "plugin/restore/restore_cluster_action.h"
#include "plugin/restore/restore_operation.h"
#include "plugin/restore/restore_round.h"

namespace cbp::restore {

// Checks a restored Cluster whose own owner references are back: what it
// names exists, every object of it has its owners back or failed (it then
// fails too, naming them), and resumes it on request.
OperationProgress CheckCluster(Round& round, const RestoreOperation& op, const ResourceInfo& resource,
                               const nlohmann::json& cluster, const std::string& described,
                               const nlohmann::json& restore, const RestoreObjectSet& relinked,
                               RestoreObjectSet& writable);

// The failures recorded on a Cluster: annotation key to "object: why".
std::map<std::string, std::string> RecordedFailures(const nlohmann::json& cluster);

}  // namespace cbp::restore
