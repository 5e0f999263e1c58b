// Discovery documents (which resources the server offers, in which
// versions) and the choice of one version per resource.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace cbp::kube {

// One resource as a group-version document describes it.
struct APIResource {
  std::string Name;  // plural, lower case
  bool Namespaced = false;
  std::string Group, Version;  // the entry's own fields; empty when not given
  std::string Kind;
  std::vector<std::string> Verbs;
  bool operator==(const APIResource&) const = default;
};

// The resources served in one group version ("v1", "apps/v1").
struct APIResourceList {
  std::string GroupVersion;
  std::vector<APIResource> Resources;
  bool operator==(const APIResourceList&) const = default;
};

// One version of a group as the group list announces it.
struct APIGroupVersion {
  std::string GroupVersion;  // "group/version"
  std::string Version;
};

// One API group: its versions in the server's order and the preferred one.
struct APIGroup {
  std::string Name;  // empty for the core group
  std::vector<APIGroupVersion> Versions;
  std::string PreferredVersion;
};

// Decodes the core group's version list (the answer to /api).
Result<std::vector<std::string>> DecodeAPIVersions(std::string_view body);

// Decodes the list of groups (the answer to /apis).
Result<std::vector<APIGroup>> DecodeAPIGroupList(std::string_view body);

// Decodes one group-version document.
Result<APIResourceList> DecodeAPIResourceList(std::string_view body);

// Picks each resource of a group once: in the preferred version when that
// serves it, else in the first version (in the group's order) that does.
// Sub-resources ("name/sub") are dropped. Lists come in group and version
// order, resources in document order; group versions left empty are omitted.
// `documents` maps a group-version text to its document; missing ones are skipped.
std::vector<APIResourceList> SelectPreferredResources(
    const std::vector<APIGroup>& groups, const std::map<std::string, APIResourceList>& documents);

}  // namespace cbp::kube
