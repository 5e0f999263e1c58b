// UTF-8 decoding and encoding of single code points.
#pragma once

#include <string>
#include <string_view>

namespace cbp {

// Decodes the sequence that starts `s`: its length and code point, or 0
// when the bytes are not a valid, shortest-form sequence (surrogates and
// values above U+10FFFF included).
std::size_t DecodeUtf8(std::string_view s, char32_t& cp);

// Appends the UTF-8 form of `cp`.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace cbp
