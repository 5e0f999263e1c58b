// What a version-2 restore item action offers the host: Execute on each
// restored item, and the asynchronous operations it may start, which the
// host polls with Progress once every item of the restore exists.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/framework/backup_item_action.h"
#include "util/error.h"

namespace cbp {

// The result of one restore Execute.
struct RestoreExecuteOutput {
  nlohmann::json UpdatedItem;  // the item to create; null: the item as it came
  std::vector<ResourceIdentifier> AdditionalItems;  // restored before the item
  bool SkipRestore = false;
  std::string OperationID;  // non-empty: an operation the host polls
  bool WaitForAdditionalItems = false;
  std::chrono::nanoseconds AdditionalItemsReadyTimeout{0};
};

// How far an operation has come.
struct OperationProgress {
  bool Completed = false;
  std::string Err;  // set with Completed: the operation failed
  std::int64_t NCompleted = 0, NTotal = 0;
  std::string OperationUnits;
  std::string Description;
  std::chrono::system_clock::time_point Started{}, Updated{};
};

// A version-2 restore item action. Implementations are shared by all calls
// of the process and must allow concurrent calls. Every call may come to a
// new process: nothing may live only in memory between Execute and Progress.
class RestoreItemActionV2 {
 public:
  virtual ~RestoreItemActionV2() = default;
  // The items this action applies to.
  virtual Result<ResourceSelector> AppliesTo() = 0;
  // Processes one item: `item` as the host will create it, `itemFromBackup`
  // the backed-up object as the host sent it (untrusted text, maybe not
  // JSON), `restore` the Restore record.
  virtual Result<RestoreExecuteOutput> Execute(const nlohmann::json& item,
                                               std::string_view itemFromBackup,
                                               const nlohmann::json& restore) = 0;
  // The progress of the operation `operationID` (one this action started).
  virtual Result<OperationProgress> Progress(const std::string& operationID,
                                             const nlohmann::json& restore) = 0;
  // Stops the operation: nothing more is done for it.
  virtual Status Cancel(const std::string& operationID, const nlohmann::json& restore) = 0;
  // Whether the additional items Execute named are ready.
  virtual Result<bool> AreAdditionalItemsReady(const std::vector<ResourceIdentifier>& items,
                                               const nlohmann::json& restore) = 0;
};

}  // namespace cbp
