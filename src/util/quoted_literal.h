// Double-quoted string literals with backslash escapes, in the two styles
// the system writes: the %q form of its messages and JSON strings.
#pragma once

#include <string>
#include <string_view>

namespace cbp {

enum class QuoteStyle {
  // \" \\ \a \b \f \n \r \t \v; \xNN for other control bytes, DEL and
  // invalid UTF-8; \uNNNN / \UNNNNNNNN for unprintable code points.
  kMessage,
  // \" \\ \n \r \t; \u00NN for other control bytes and for "<", ">" and
  // "&" (safe to embed in HTML); invalid UTF-8 bytes become \ufffd;
  // U+2028 and U+2029 are escaped so the text stays on one line.
  kJson,
};

// Appends `text` as a double-quoted literal escaped in `style`.
void AppendQuotedLiteral(std::string& out, std::string_view text, QuoteStyle style);

}  // namespace cbp
