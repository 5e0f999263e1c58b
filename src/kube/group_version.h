// Names of API groups, versions, resources and kinds, with their printed
// forms as they appear in log lines and error messages.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace cbp::kube {

// An API group and one of its versions; the core group has an empty Group.
struct GroupVersion {
  std::string Group, Version;
  // "group/version", or just "version" for the core group.
  std::string String() const;
  bool operator==(const GroupVersion&) const = default;
};

// Parses "group/version", "version" (core group), "" or "/" (both empty).
// Fails with "unexpected GroupVersion string: <s>" when s holds two or more "/".
Result<GroupVersion> ParseGroupVersion(std::string_view s);

// A resource (plural, lower case) of an API group.
struct GroupResource {
  std::string Group, Resource;
  // "resource.group", or just "resource" for the core group.
  std::string String() const;
  bool Empty() const { return Group.empty() && Resource.empty(); }
  bool operator==(const GroupResource&) const = default;
};

// A resource of one group version.
struct GroupVersionResource {
  std::string Group, Version, Resource;
  // "group/version, Resource=resource"; the "/" is printed for the core group too.
  std::string String() const;
  // The group and resource without the version.
  GroupResource GR() const { return {Group, Resource}; }
  bool operator==(const GroupVersionResource&) const = default;
};

// A kind of one group version.
struct GroupVersionKind {
  std::string Group, Version, Kind;
  // "group/version, Kind=kind"; the "/" is printed for the core group too.
  std::string String() const;
  bool operator==(const GroupVersionKind&) const = default;
};

// The apiVersion text of a group and version: "group/version", or "version".
std::string APIVersionString(std::string_view group, std::string_view version);

// Text forms used by Sprintf's %v, %s and %q.
inline std::string FormatText(const GroupVersion& v) { return v.String(); }
inline std::string FormatText(const GroupResource& v) { return v.String(); }
inline std::string FormatText(const GroupVersionResource& v) { return v.String(); }
inline std::string FormatText(const GroupVersionKind& v) { return v.String(); }

}  // namespace cbp::kube
