// Parsing of server and proxy URLs.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace cbp::kube {

// The parts of an absolute URL. Host keeps the brackets of an IPv6 address.
struct UrlParts {
  std::string Scheme, User, Password, Host, Port, Path, Query, Fragment;
};

// Parses an absolute URL with any scheme; fails without quoting the text
// (it may carry a password).
Result<UrlParts> ParseUrl(std::string_view text);

// The URL with its password replaced by "xxxxx", safe to print; a text
// that does not parse is replaced by "<unparsable URL>".
std::string RedactUrl(std::string_view text);

// Whether `host` (brackets allowed) is "localhost" or a loopback address.
bool IsLoopbackHost(std::string_view host);

}  // namespace cbp::kube
