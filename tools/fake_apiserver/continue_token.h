// The opaque `continue` token of paged lists: URL-safe base64 (no padding)
// of a small JSON document naming the store version and the last key
// returned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace cbp::fake {

// Where a paged list resumes: after the object (ns, name), for a store at
// resource version `resourceVersion`.
struct ContinuePoint {
  std::int64_t resourceVersion = 0;
  std::string ns;    // "" for cluster-scoped objects
  std::string name;
};

// The token for `point`.
std::string EncodeContinue(const ContinuePoint& point);

// Decodes a token made by EncodeContinue; any other text fails with a
// message fit for a 400 answer.
Result<ContinuePoint> DecodeContinue(std::string_view token);

}  // namespace cbp::fake
