#include "util/json_writer.h"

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

// Length of the valid UTF-8 sequence starting at s[k], or 0.
std::size_t ValidSequence(std::string_view s, std::size_t k, unsigned& cp) {
  const auto b0 = static_cast<unsigned char>(s[k]);
  std::size_t n;
  unsigned min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (k + n > s.size()) return 0;
  for (std::size_t j = 1; j < n; ++j) {
    const auto b = static_cast<unsigned char>(s[k + j]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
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
    unsigned cp = 0;
    const std::size_t n = ValidSequence(text, k, cp);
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
