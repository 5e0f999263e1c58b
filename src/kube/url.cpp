#include "kube/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

namespace cbp::kube {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string Part(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

Result<URLParts> ParseURL(std::string_view text) {
  if (text.find("://") == std::string_view::npos) return Fail(Errorf("URL has no scheme"));
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Fail(Errorf("out of memory"));
  const std::string copy(text);
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Fail(Errorf("%s", curl_url_strerror(rc)));
  URLParts parts;
  parts.Scheme = Part(u.get(), CURLUPART_SCHEME);
  parts.User = Part(u.get(), CURLUPART_USER);
  parts.Password = Part(u.get(), CURLUPART_PASSWORD);
  parts.Host = Part(u.get(), CURLUPART_HOST);
  parts.Port = Part(u.get(), CURLUPART_PORT);
  parts.Path = Part(u.get(), CURLUPART_PATH);
  parts.Query = Part(u.get(), CURLUPART_QUERY);
  parts.Fragment = Part(u.get(), CURLUPART_FRAGMENT);
  if (parts.Host.empty()) return Fail(Errorf("URL has no host"));
  return parts;
}

std::string RedactURL(std::string_view text) {
  auto parts = ParseURL(text);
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
