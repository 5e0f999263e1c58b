/*
 * Cuts a request path at its slashes, takes group and version from the front, then reads the rest
 * as plural, name and subresource, with or without a namespace. isResource is set last, so an
 * early return leaves it false even when other fields are filled.
 */
#include "fake_apiserver/request_path.h"

#include <vector>

namespace cbp::fake {

RequestPath ParseRequestPath(std::string_view path) {
  RequestPath out;
  if (path.empty() || path.front() != '/') return out;
  std::vector<std::string_view> seg;
  std::size_t start = 1;
  // The <= gives a trailing slash an empty last segment, so /api/v1/pods/ is rejected.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    seg.push_back(path.substr(start, slash - start));
    if (seg.back().empty()) return out;
    start = slash + 1;
  }

  std::size_t i;
  if (seg.size() >= 3 && seg[0] == "api") {
    out.version = seg[1];
    i = 2;
  } else if (seg.size() >= 4 && seg[0] == "apis") {
    out.group = seg[1];
    out.version = seg[2];
    i = 3;
  } else {
    return out;
  }
  const std::size_t n = seg.size() - i;
  auto at = [&](std::size_t k) { return std::string(seg[i + k]); };
  // /api/v1/namespaces/ns1 has n = 2 and takes the else branch: plural namespaces, name ns1.
  if (seg[i] == "namespaces" && n >= 3) {
    if (n > 5) return out;
    out.namespaced = true;
    out.ns = at(1);
    out.plural = at(2);
    if (n >= 4) out.name = at(3);
    if (n == 5) out.sub = at(4);
  } else {
    if (n > 3) return out;
    out.plural = at(0);
    if (n >= 2) out.name = at(1);
    if (n == 3) out.sub = at(2);
  }
  out.isResource = true;
  return out;
}

}  // namespace cbp::fake
