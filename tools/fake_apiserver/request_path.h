// The syntactic shape of a resource request path, before the resource
// table says whether anything is served there.
#pragma once

#include <string>
#include <string_view>

namespace cbp::fake {

// What a path under /api/v1 or /apis/GROUP/VERSION names.
struct RequestPath {
  bool isResource = false;  // false: not a resource path at all
  std::string group;        // "" for /api/v1
  std::string version;
  std::string ns;           // set when the path has "namespaces/NS/PLURAL..."
  bool namespaced = false;  // the path names a namespace scope
  std::string plural;
  std::string name;         // empty for a list
  std::string sub;          // subresource, empty if none
  bool IsList() const { return name.empty(); }
};

// Splits `path` (no query) into its parts. Resource paths are
//   /api/v1/PLURAL[/NAME[/SUB]]
//   /api/v1/namespaces/NS/PLURAL[/NAME[/SUB]]
// and the same under /apis/GROUP/VERSION. "namespaces/NS/X" is reported as
// a list of X in NS; the caller decides whether X is a subresource of the
// namespace NS instead. Empty segments make a path unknown.
RequestPath ParseRequestPath(std::string_view path);

}  // namespace cbp::fake
