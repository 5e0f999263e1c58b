// Errors that carry the text of a failed system call.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace cbp {

// The system's text for `errnum`, starting with a lower-case letter so that
// it reads well after "op path: ". Safe to call from any thread.
std::string ErrnoText(int errnum);

// A new error "op path: cause" for a call that failed with `errnum`; `path`
// may be empty, giving "op: cause".
Error SystemError(std::string_view op, std::string_view path, int errnum);

}  // namespace cbp
