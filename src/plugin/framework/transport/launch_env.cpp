/*
 * Turns raw environment strings into launch decisions: a cookie check, a protocol version,
 * multiplexing switches and a socket directory. Apart from GetEnv, the functions look only at
 * their arguments, so a caller reads a variable first and passes its text on. An unset variable
 * and an empty one both arrive as "", and each function treats that as "not given".
 */
#include "plugin/framework/transport/launch_env.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>

#include "util/format.h"

namespace cbp {
namespace {

// A decimal integer with an optional sign and nothing else; false when the
// text is not one or does not fit.
bool ParseDecimal(std::string_view text, long long& value) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches both "" and a lone sign. A second sign, as in "+-5", is refused by from_chars, which
  // takes no sign for an unsigned type.
  if (text.empty()) return false;
  unsigned long long magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  constexpr unsigned long long kMaxPositive = 9223372036854775807ULL;
  // The negative range reaches one further: "-9223372036854775808" fits, the same digits without
  // the minus do not.
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return false;
  // Negating while still unsigned avoids signed overflow for the smallest value.
  value = negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
  return true;
}

}  // namespace

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

bool CookieMatches(std::string_view value, std::string_view expected) { return value == expected; }

int NegotiateVersion(std::string_view hostVersions, std::vector<int> offered,
                     std::string& report) {
  std::vector<long long> host;
  // Without this test an empty list would be read as one empty piece and reported as invalid;
  // "1,,2" does report its middle piece.
  if (!hostVersions.empty()) {
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = hostVersions.find(',', start);
      const std::string_view piece = hostVersions.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      long long v = 0;
      if (ParseDecimal(piece, v)) {
        host.push_back(v);
      } else {
        report += Sprintf("server sent invalid plugin version %q\n", piece);
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  std::sort(host.begin(), host.end(), std::greater<>());
  std::sort(offered.begin(), offered.end(), std::greater<>());
  for (int version : offered) {
    // Both lists are in descending order, so the first hit is the highest common version: host
    // "1,2,5" and offered {1,2,3} give 2.
    if (std::find(host.begin(), host.end(), version) != host.end()) return version;
  }
  return offered.empty() ? 0 : offered.back();
}

bool MultiplexEnabled(std::string_view value) {
  return value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "true" ||
         value == "True";
}

bool MultiplexFieldRequested(std::string_view value) { return !value.empty(); }

std::string SocketDirectory(std::string_view socketDir, std::string_view tmpDir) {
  if (!socketDir.empty()) return std::string(socketDir);
  if (!tmpDir.empty()) return std::string(tmpDir);
  return "/tmp";
}

}  // namespace cbp
