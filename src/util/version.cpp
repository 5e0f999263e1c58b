#include "util/version.h"

namespace cbp {

// CBP_VERSION is defined for this file alone, so that a new release
// rebuilds one file.
std::string_view Version() { return CBP_VERSION; }

}  // namespace cbp
