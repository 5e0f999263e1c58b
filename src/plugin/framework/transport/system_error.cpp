/*
 * Builds error messages in the form "chown /x: permission denied", leaving out the path when it is
 * empty.
 */
#include "plugin/framework/transport/system_error.h"

#include <cctype>
#include <cstring>

namespace cbp {

std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  // The cast matters: tolower is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error SystemError(std::string_view op, std::string_view path, int errnum) {
  if (path.empty()) return Errorf("%s: %s", op, ErrnoText(errnum));
  return Errorf("%s %s: %s", op, path, ErrnoText(errnum));
}

}  // namespace cbp
