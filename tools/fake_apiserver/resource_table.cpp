/*
 * Checks the configured rows and indexes them, so that group, version and either a plural or a
 * kind lead to a row number. Build stops with an error at the first bad row; a good row is entered
 * once per version in two hash maps, one by plural and one by kind. The lookups form the same key
 * and answer -1 when it is absent. The id they return is the index that Allows and HasSubresource
 * take.
 */
#include "fake_apiserver/resource_table.h"

#include <algorithm>
#include <set>

namespace cbp::fake {
namespace {

// The joined key is unambiguous because Build admits no part containing a slash. The core group's
// empty name gives a leading slash, as in /v1/pods.
std::string Key(std::string_view group, std::string_view version, std::string_view name) {
  std::string k;
  k.reserve(group.size() + version.size() + name.size() + 2);
  k.append(group).append("/").append(version).append("/").append(name);
  return k;
}

// Path segments and names must not contain separators or be empty.
bool PlainName(std::string_view s) {
  return !s.empty() && s.find_first_of("/ \t\r\n?#%") == std::string_view::npos;
}

}  // namespace

Result<ResourceTable> ResourceTable::Build(std::vector<ResourceType> types) {
  ResourceTable table;
  for (std::size_t i = 0; i < types.size(); ++i) {
    ResourceType& t = types[i];
    const std::string where = Sprintf("resource %d (%q in group %q)", static_cast<int>(i),
                                      t.plural, t.group);
    if (!PlainName(t.plural) || !PlainName(t.kind)) {
      return Fail(Errorf("%s: kind and plural must be non-empty names", where));
    }
    if (!t.group.empty() && !PlainName(t.group)) {
      return Fail(Errorf("%s: invalid group name", where));
    }
    if (t.versions.empty()) return Fail(Errorf("%s: no versions", where));
    std::set<std::string> seen;
    for (const std::string& v : t.versions) {
      if (!PlainName(v)) return Fail(Errorf("%s: invalid version %q", where, v));
      if (!seen.insert(v).second) return Fail(Errorf("%s: version %q listed twice", where, v));
    }
    if (t.group.empty() && (t.versions.size() != 1 || t.versions[0] != "v1")) {
      return Fail(Errorf("%s: the core group serves version v1 only", where));
    }
    // Filled in before the membership check below, which the first listed version then passes.
    if (t.preferredVersion.empty()) t.preferredVersion = t.versions.front();
    if (!seen.contains(t.preferredVersion)) {
      return Fail(Errorf("%s: preferred version %q is not among its versions", where,
                         t.preferredVersion));
    }
    for (const std::string& s : t.subresources) {
      if (!PlainName(s)) return Fail(Errorf("%s: invalid subresource %q", where, s));
    }
    for (const std::string& v : t.versions) {
      const int id = static_cast<int>(i);
      // The versions of a row share its id: with v1 and v1beta1 the row gets two entries in each
      // map. Versions are unique within a row, so an emplace that inserts nothing means an earlier
      // row holds the key.
      if (!table.byPlural_.emplace(Key(t.group, v, t.plural), id).second) {
        return Fail(Errorf("%s: plural served twice in %s", where, GroupVersion(t.group, v)));
      }
      if (!table.byKind_.emplace(Key(t.group, v, t.kind), id).second) {
        return Fail(Errorf("%s: kind %q served twice in %s", where, t.kind,
                           GroupVersion(t.group, v)));
      }
    }
  }
  // The move waits until the loop is done because t refers into types. It keeps the row order, so
  // the ids in the maps remain valid indexes.
  table.types_ = std::move(types);
  return table;
}

int ResourceTable::Find(std::string_view group, std::string_view version,
                        std::string_view plural) const {
  auto it = byPlural_.find(Key(group, version, plural));
  return it == byPlural_.end() ? -1 : it->second;
}

int ResourceTable::FindKind(std::string_view group, std::string_view version,
                            std::string_view kind) const {
  auto it = byKind_.find(Key(group, version, kind));
  return it == byKind_.end() ? -1 : it->second;
}

// The id indexes types_ directly, so it must be a row index and not the -1 of a failed lookup.
bool ResourceTable::Allows(int id, std::string_view verb) const {
  const auto& verbs = types_[id].verbs;
  return std::find(verbs.begin(), verbs.end(), verb) != verbs.end();
}

bool ResourceTable::HasSubresource(int id, std::string_view sub) const {
  const auto& subs = types_[id].subresources;
  return std::find(subs.begin(), subs.end(), sub) != subs.end();
}

std::string ResourceTable::GroupVersion(std::string_view group, std::string_view version) {
  if (group.empty()) return std::string(version);
  std::string gv(group);
  gv.append("/").append(version);
  return gv;
}

}  // namespace cbp::fake
