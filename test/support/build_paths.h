// Where one build tree's tests and tools find the source tree and the
// build's executables. The paths live in one generated source rather than
// in the compile commands, so a compiler cache serves a clone in another
// folder from what an earlier build put there.
#pragma once

#include <string>
#include <string_view>

namespace cbp::paths {

// The source tree, ending in "/".
const char* SourceRoot();

// `relative` below the source tree.
std::string Source(std::string_view relative);

// The executable `name` of this build tree.
std::string Executable(std::string_view name);

}  // namespace cbp::paths
