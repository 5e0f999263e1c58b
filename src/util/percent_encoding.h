// Percent-encoding of URL parts ("%XX" for a byte).
#pragma once

#include <string>
#include <string_view>

namespace cbp {

// Whether `c` stands in a URL as itself: an ASCII letter or digit, or one
// of "-._~".
constexpr bool IsUnreservedUrlChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Where encoded text goes: one segment of a path, or a key or value of a
// query, where a space is written as "+".
enum class UrlPart { kPathSegment, kQuery };

// Appends `text` with each byte that is not unreserved written as "%XX"
// (upper-case hex digits).
void AppendPercentEncoded(std::string& out, std::string_view text, UrlPart part);

// `text` with each "%XX" (hex digits of either case) replaced by its byte;
// a "%" without two hex digits after it stays as it is, and so does "+".
std::string PercentDecode(std::string_view text);

}  // namespace cbp
