// What an item block action offers the host: for an item, the items that
// belong in its block, which the host backs up together, in one worker.
#pragma once

#include <nlohmann/json.hpp>

#include <vector>

#include "plugin/framework/backup_item_action.h"
#include "util/error.h"

namespace cbp {

// An item block action. Implementations are shared by all calls of the
// process and must allow concurrent calls (the host's workers call at once).
class ItemBlockAction {
 public:
  virtual ~ItemBlockAction() = default;
  // The items this action applies to.
  virtual Result<ResourceSelector> AppliesTo() = 0;
  // The items that belong in `item`'s block; `backup` is the backup record.
  virtual Result<std::vector<ResourceIdentifier>> GetRelatedItems(const nlohmann::json& item,
                                                                  const nlohmann::json& backup) = 0;
};

}  // namespace cbp
