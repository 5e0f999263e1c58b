// Safe parsing of JSON from outside the process (API server answers,
// credential plugin output): depth-limited, and error texts that never
// quote the input, which may hold secrets.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "util/error.h"

namespace cbp::kube {

// The deepest nesting of arrays and objects that any answer may have.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Fails when the arrays and objects of `text` nest deeper than `maxDepth`.
// Brackets inside strings are not counted. Does not check the syntax.
Status CheckJsonDepth(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

// Parses `text` into a tree after the depth check; fails with
// "invalid JSON at byte N" (or the depth error) without quoting the input.
Result<nlohmann::json> ParseJson(std::string_view text);

// ParseJson, building only what `filter` keeps (nlohmann's parser callback:
// false for a member's key leaves that member out); the whole text is
// still checked.
Result<nlohmann::json> ParseJson(std::string_view text,
                                 const nlohmann::json::parser_callback_t& filter);

}  // namespace cbp::kube
