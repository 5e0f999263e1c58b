#include "util/json_writer.h"

#include "util/utf8.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace cbp {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t k = 0;
  while (k < text.size()) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++k;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = DecodeUtf8(text.substr(k), cp);
    if (n == 0) {
      out += "\\ufffd";
      ++k;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      AppendUnicodeEscape(out, cp);
    } else {
      out.append(text.substr(k, n));
    }
    k += n;
  }
  out += '"';
}

bool AppendJsonDouble(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  char buf[40];
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, value);
    if (std::strtod(buf, nullptr) == value) break;
  }
  out += buf;
  return true;
}

}  // namespace cbp
