// Minimal JSON text writing for log lines and compact answers: string
// escaping with "<", ">" and "&" written as \u003c, \u003e and \u0026, so
// that any text fits on one line and is safe to embed in HTML.
#pragma once

#include <string>
#include <string_view>

namespace cbp {

// Appends `text` as a JSON string literal (with quotes). Invalid UTF-8
// bytes become U+FFFD; U+2028 and U+2029 are escaped.
void AppendJsonString(std::string& out, std::string_view text);

// Appends a finite double in the shortest form that reads back exactly.
// Returns false (appending nothing) for NaN and infinities, which JSON
// cannot hold.
bool AppendJsonDouble(std::string& out, double value);

}  // namespace cbp
