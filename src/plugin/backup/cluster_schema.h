// The published Cluster schemas (v1beta1 and v1beta2), embedded at build
// time, and the conversion of an item into the stored form: members the
// schema of the item's own version does not define vanish at any depth,
// members of the wrong JSON type are an error.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "plugin/core/constants.h"
#include "util/error.h"

namespace cbp::backup {

// The backup action is built on the core that the actions share: its
// names read here as they do there.
using namespace core;

// Returns `item` pruned to the Cluster schema of its `apiVersion` (with the
// standard object metadata under "metadata"); an item without `apiVersion`
// is read as v1beta1. `apiVersion` and `kind` pass as they came. Null
// members are dropped. Content marked to be preserved is kept whole.
// An item of any other version is kept whole, since no schema held can
// prune it without losing members: only its metadata, `apiVersion`, `kind`
// and `spec` are type-checked, and `*keptWhole` (when given) is set.
// Fails, naming the member's path, when a member has the wrong JSON type.
Result<nlohmann::json> PruneToClusterSchema(const nlohmann::json& item, bool* keptWhole = nullptr);

}  // namespace cbp::backup
