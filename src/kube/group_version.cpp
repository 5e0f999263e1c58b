/*
 * Converts API names to and from text; ParseGroupVersion and APIVersionString are inverses for
 * ordinary names, with an empty group leaving out the slash.
 */
#include "kube/group_version.h"

#include <algorithm>

namespace cbp::kube {

std::string GroupVersion::String() const { return APIVersionString(Group, Version); }

Result<GroupVersion> ParseGroupVersion(std::string_view s) {
  if (s.empty() || s == "/") return GroupVersion{};
  // The number of slashes decides: "v1" gives an empty group and version "v1", while "apps/v1"
  // gives both parts.
  switch (std::count(s.begin(), s.end(), '/')) {
    case 0:
      return GroupVersion{"", std::string(s)};
    case 1: {
      const auto slash = s.find('/');
      // Either side may be empty: "apps/" parses to group "apps" with no version.
      return GroupVersion{std::string(s.substr(0, slash)), std::string(s.substr(slash + 1))};
    }
    default:
      return Fail(Errorf("unexpected GroupVersion string: %v", s));
  }
}

std::string GroupResource::String() const {
  if (Group.empty()) return Resource;
  return Resource + "." + Group;
}

std::string GroupVersionResource::String() const {
  return Group + "/" + Version + ", Resource=" + Resource;
}

std::string GroupVersionKind::String() const { return Group + "/" + Version + ", Kind=" + Kind; }

std::string APIVersionString(std::string_view group, std::string_view version) {
  if (group.empty()) return std::string(version);
  std::string out;
  out.reserve(group.size() + 1 + version.size());
  out.append(group).append("/").append(version);
  return out;
}

}  // namespace cbp::kube
