#include "util/system_error.h"

#include <cctype>
#include <cstring>

namespace cbp {

std::string ErrnoText(int errnum) {
  // The GNU strerror_r returns the text, which may or may not be in `buf`.
  char buf[256];
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error SystemError(std::string_view op, std::string_view path, int errnum) {
  if (path.empty()) return Errorf("%s: %s", op, ErrnoText(errnum));
  return Errorf("%s %s: %s", op, path, ErrnoText(errnum));
}

}  // namespace cbp
