// Handing the socket file to the group that the host names.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace cbp {

// The group id that `group` names: a decimal number is the id itself, any
// other text is looked up by name in the group database. Errors:
// `failed to find gid from "<group>": <cause>` when no group has that name,
// `failed to parse "<group>" group's gid as an integer: <cause>` when the
// number does not fit a group id.
Result<gid_t> ResolveGroup(std::string_view group);

// Gives `path` to group `gid` (owner unchanged; retried while interrupted)
// and sets its mode to 0660. Errors name the failing call and the path.
Status ApplySocketGroup(const std::string& path, gid_t gid);

}  // namespace cbp
