#include "util/openssl_handles.h"

#include <openssl/err.h>

namespace cbp {

std::string OpenSslErrors(std::string_view fallback) {
  std::string out;
  while (const unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out.empty() ? std::string(fallback) : out;
}

Error OpenSslError(std::string_view what) { return Errorf("%s: %s", what, OpenSslErrors()); }

}  // namespace cbp
