// The validated resource table: which kinds are served under which group,
// versions and plural names, and the lookups requests and loading need.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fake_apiserver/fake_apiserver.h"
#include "util/error.h"

namespace cbp::fake {

class ResourceTable {
 public:
  // Checks the rows (names present, versions non-empty and unique, a valid
  // preferred version, no plural or kind served twice in a group) and fills
  // an empty preferredVersion with the first version.
  static Result<ResourceTable> Build(std::vector<ResourceType> types);

  // The rows, in table order; a resource's id is its index here.
  const std::vector<ResourceType>& Types() const { return types_; }

  // The id of the resource served as group/version/plural, or -1.
  int Find(std::string_view group, std::string_view version, std::string_view plural) const;

  // The id of the resource of `kind` whose group is `group` and which
  // serves `version`, or -1.
  int FindKind(std::string_view group, std::string_view version, std::string_view kind) const;

  // Whether resource `id` lists `verb` among its verbs.
  bool Allows(int id, std::string_view verb) const;

  // Whether resource `id` has the subresource `sub`.
  bool HasSubresource(int id, std::string_view sub) const;

  // "group/version", or "version" for the core group.
  static std::string GroupVersion(std::string_view group, std::string_view version);

 private:
  std::vector<ResourceType> types_;
  std::unordered_map<std::string, int> byPlural_;  // "group/version/plural"
  std::unordered_map<std::string, int> byKind_;    // "group/version/kind"
};

}  // namespace cbp::fake
