// The operators' preview: what a backup of one Cluster will contain, and
// why, computed by the same collection the plugin runs.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace cbp::preview {

// Exit statuses of the preview.
inline constexpr int kExitOk = 0;
inline constexpr int kExitCollectionError = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitWarnings = 3;  // with --strict, when the collection warned

// Runs the preview with the arguments after the program name, writing the
// report to `out` and errors (and progress, when `progress` is set) to
// `err`. Returns the exit status.
int RunPreview(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               bool progress);

}  // namespace cbp::preview
