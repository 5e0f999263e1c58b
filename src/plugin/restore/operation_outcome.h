// What Progress answers for an operation, and how its descriptions name
// many objects.
#pragma once

#include <string>
#include <vector>

#include "plugin/framework/restore_item_action.h"

namespace cbp::restore {

// Objects named in a description, at most.
inline constexpr std::size_t kNamedInDescription = 5;

// The operation has ended: with `err` empty it succeeded.
OperationProgress Done(std::string description, std::string err = "");

// The operation goes on; `description` says what it waits for.
OperationProgress Waiting(std::string description);

// The first kNamedInDescription of `names` and how many more there are:
// "a, b, c and 4 more".
std::string NameSome(const std::vector<std::string>& names);

}  // namespace cbp::restore
