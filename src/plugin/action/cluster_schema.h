// The published Cluster schema (v1beta1), embedded at build time, and the
// conversion of an item into the stored form: members the schema does not
// define vanish at any depth, members of the wrong JSON type are an error.
#pragma once

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace cbp::action {

// Returns `item` pruned to the Cluster schema (with the standard object
// metadata under "metadata"). `apiVersion` and `kind` pass as they came.
// Null members are dropped. Content marked to be preserved is kept whole.
// Fails, naming the member's path, when a member has the wrong JSON type.
Result<nlohmann::json> PruneToClusterSchema(const nlohmann::json& item);

}  // namespace cbp::action
