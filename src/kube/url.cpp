/*
 * Splits an absolute URL into its parts, prints one with the password masked, and tells loopback
 * hosts from others. ParseUrl works from left to right: it cuts off the scheme, then the
 * authority, and divides the authority into user info, host and port before it splits what
 * follows. RedactUrl builds on ParseUrl and reassembles the parts, while IsLoopbackHost takes a
 * bare host such as the Host that ParseUrl returns. The functions keep no state between calls.
 */
#include "kube/url.h"

#include <arpa/inet.h>

#include <cctype>

#include "util/percent_encoding.h"

namespace cbp::kube {
namespace {

bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Characters a host name or address may hold (IPv6 addresses come in
// brackets): unreserved ones and the "%" of escapes and zone identifiers.
bool IsHostChar(char c) { return IsUnreservedUrlChar(c) || c == '%'; }

// An empty string is not a number here, though the port check below has already let an empty port
// through.
bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

}  // namespace

Result<UrlParts> ParseUrl(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return Fail(Errorf("URL has no scheme"));
  // The whole text is checked, user info and fragment included. The unsigned cast keeps bytes
  // above 0x7F from comparing as negative and being taken for control characters.
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return Fail(Errorf("URL contains a space or control character"));
  }
  UrlParts parts;
  const std::string_view scheme = text.substr(0, sep);
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) {
    return Fail(Errorf("URL has an invalid scheme"));
  }
  for (char c : scheme) {
    if (!IsSchemeChar(c)) return Fail(Errorf("URL has an invalid scheme"));
    parts.Scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }

  std::string_view rest = text.substr(sep + 3);
  // The authority ends at the first of these characters, so an "@" or ":" later in the path or
  // query cannot be mistaken for a user info or port separator.
  const auto authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

  // The last "@" separates, so one inside the password stays there: "u:p@ss@host" gives User "u",
  // Password "p@ss" and host "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    parts.User = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) parts.Password = std::string(userinfo.substr(colon + 1));
    authority = authority.substr(at + 1);
  }

  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("URL has an unclosed IPv6 address"));
    host = authority.substr(0, close + 1);
    // inet_pton needs a terminated string without brackets: "[::1]:6443" gives address "::1" here,
    // while Host keeps "[::1]" and the port becomes "6443".
    const std::string address(authority.substr(1, close - 1));
    in6_addr v6;
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) {
      return Fail(Errorf("URL has an invalid IPv6 address"));
    }
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail(Errorf("URL has an invalid port"));
      port = after.substr(1);
    }
  } else {
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    for (char c : host) {
      if (!IsHostChar(c)) return Fail(Errorf("URL has an invalid host name"));
    }
  }
  if (host.empty()) return Fail(Errorf("URL has no host"));
  if (!port.empty()) {
    // The digit and length tests come first so that std::stoi cannot throw; "65536" passes both
    // and fails on the range.
    if (!IsDigits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535 ||
        std::stoi(std::string(port)) == 0) {
      return Fail(Errorf("URL has an invalid port"));
    }
  }
  parts.Host = std::string(host);
  parts.Port = std::string(port);

  // The fragment goes first because it may hold a "?": "/a#b?c" gives Path "/a", Fragment "b?c"
  // and no query.
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    parts.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const auto question = rest.find('?');
  if (question != std::string_view::npos) {
    parts.Query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  parts.Path = rest.empty() ? "/" : std::string(rest);
  return parts;
}

std::string RedactUrl(std::string_view text) {
  auto parts = ParseUrl(text);
  if (!parts) return "<unparsable URL>";
  if (parts->Password.empty()) return std::string(text);
  std::string out = parts->Scheme + "://";
  if (!parts->User.empty() || !parts->Password.empty()) {
    out += parts->User;
    if (!parts->Password.empty()) out += ":xxxxx";
    out += "@";
  }
  out += parts->Host;
  if (!parts->Port.empty()) out += ":" + parts->Port;
  if (parts->Path != "/") out += parts->Path;
  if (!parts->Query.empty()) out += "?" + parts->Query;
  if (!parts->Fragment.empty()) out += "#" + parts->Fragment;
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") return true;
  const std::string h(host);
  in_addr v4;
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace cbp::kube
