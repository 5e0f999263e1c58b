// JSON decoding of the items and backup records a host sends, and the
// encoding of the items sent back. Input is untrusted: nesting is bounded.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "util/error.h"

namespace cbp {

// Deepest nesting of arrays and objects accepted in a document.
inline constexpr int kMaxJsonDepth = 512;

// Parses `text` as one JSON document with nesting at most kMaxJsonDepth.
Result<nlohmann::json> ParseJsonBounded(std::string_view text);

// An item: a JSON object with a non-empty "kind" text.
Result<nlohmann::json> DecodeItem(std::string_view text);

// A backup record: a JSON object, or null (an empty record).
Result<nlohmann::json> DecodeBackup(std::string_view text);

// A restore record, checked as a backup record is.
Result<nlohmann::json> DecodeRestore(std::string_view text);

// Compact JSON text with object members in sorted key order.
Result<std::string> EncodeItem(const nlohmann::json& item);

}  // namespace cbp
