// Base64 with the standard alphabet, as the handshake line carries the
// plugin's server certificate (without "=" padding).
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace cbp::testhost {

// Decodes standard-alphabet base64 with or without "=" padding; fails on any
// other character, misplaced padding or an impossible length.
Result<std::string> DecodeBase64(std::string_view text);

// Encodes `bytes` with the standard alphabet; `pad` appends "=" padding.
std::string EncodeBase64(std::string_view bytes, bool pad);

}  // namespace cbp::testhost
