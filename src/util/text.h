// Small helpers for ASCII text.
#pragma once

#include <string>
#include <string_view>

namespace cbp {

// `s` without leading and trailing white space (space, \t, \r, \n, \v, \f).
std::string TrimSpace(std::string_view s);

// The value of the hex digit `c` (either case), or -1 when it is none.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace cbp
