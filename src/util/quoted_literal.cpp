#include "util/quoted_literal.h"

#include "util/utf8.h"

namespace cbp {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Whether a non-ASCII code point prints as itself in a message. Control,
// format, private-use and non-character code points are escaped.
bool IsPrintableRune(char32_t cp) {
  if (cp < 0xA0) return false;  // C1 controls
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x202A && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;  // tags
  if (cp >= 0xF0000) return false;
  return true;
}

// Appends `prefix` and the low `digits` hex digits of `v`.
void AppendHex(std::string& out, const char* prefix, char32_t v, int digits) {
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// The short escape of an ASCII byte in `style`, or nullptr.
template <QuoteStyle kStyle>
const char* ShortEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  if constexpr (kStyle == QuoteStyle::kMessage) {
    switch (c) {
      case '\a':
        return "\\a";
      case '\b':
        return "\\b";
      case '\f':
        return "\\f";
      case '\v':
        return "\\v";
      default:
        break;
    }
  }
  return nullptr;
}

template <QuoteStyle kStyle>
void AppendQuoted(std::string& out, std::string_view text) {
  constexpr bool kJson = kStyle == QuoteStyle::kJson;
  out += '"';
  std::size_t k = 0;
  while (k < text.size()) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (c < 0x80) {
      ++k;
      if (const char* escape = ShortEscape<kStyle>(c)) {
        out += escape;
      } else if (kJson && (c < 0x20 || c == '<' || c == '>' || c == '&')) {
        AppendHex(out, "\\u", c, 4);
      } else if (!kJson && (c < 0x20 || c == 0x7F)) {
        AppendHex(out, "\\x", c, 2);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = DecodeUtf8(text.substr(k), cp);
    if (n == 0) {
      if (kJson) {
        out += "\\ufffd";
      } else {
        AppendHex(out, "\\x", c, 2);
      }
      ++k;
      continue;
    }
    if (kJson ? cp != 0x2028 && cp != 0x2029 : IsPrintableRune(cp)) {
      out.append(text.substr(k, n));
    } else if (cp < 0x10000) {
      AppendHex(out, "\\u", cp, 4);
    } else {
      AppendHex(out, "\\U", cp, 8);
    }
    k += n;
  }
  out += '"';
}

}  // namespace

void AppendQuotedLiteral(std::string& out, std::string_view text, QuoteStyle style) {
  if (style == QuoteStyle::kJson) {
    AppendQuoted<QuoteStyle::kJson>(out, text);
  } else {
    AppendQuoted<QuoteStyle::kMessage>(out, text);
  }
}

}  // namespace cbp
