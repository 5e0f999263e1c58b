// The release this build belongs to: project(... VERSION) of the top-level
// CMakeLists.txt.
#pragma once

#include <string_view>

namespace cbp {

// The release in the form "x.y.z".
std::string_view Version();

}  // namespace cbp
