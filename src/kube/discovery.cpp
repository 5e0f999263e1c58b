/*
 * Turns the JSON answers of the API server's discovery endpoints into plain structs, then picks
 * one version for each resource of a group. The decoders share one path: Decode parses the text
 * and hands the top-level object to a lambda, whose helpers throw a Problem naming the JSON path
 * of a bad value; Decode turns that into an error result. Group-version and resource names are
 * checked during decoding, before a caller can build a path from them. SelectPreferredResources
 * works on the decoded structs and joins groups to documents by group-version text, so the map's
 * keys must spell it as the group list does.
 */
#include "kube/discovery.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "kube/json_util.h"

namespace cbp::kube {
namespace {

using nlohmann::json;

// Decode is what catches this type, so the throwing helpers must run inside a lambda passed to it.
// Throwing lets nested ForEach lambdas fail without handing a Result up through each level.
struct Problem {
  std::string text;
};

// The pointer refers into `obj` and lives no longer than the parsed document. On a value that is
// not an object, find yields end(), so a wrong type would read as an absent member; callers run
// Object first to prevent that.
const json* Member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// An absent or null member reads as empty, so a caller that needs a value must refuse the empty
// string itself.
std::string String(const json& obj, const char* key, const std::string& path) {
  const json* v = Member(obj, key);
  if (v == nullptr) return "";
  if (!v->is_string()) throw Problem{path + "." + key + ": expected a string"};
  return v->get<std::string>();
}

// Returns its argument so that the check can wrap a value in the middle of an expression.
const json& Object(const json& v, const std::string& path) {
  if (!v.is_object()) throw Problem{(path.empty() ? "the answer" : path) + ": expected an object"};
  return v;
}

// Calls `fn(element, path)` for each element of the array member `key`.
template <typename Fn>
void ForEach(const json& obj, const char* key, const std::string& path, Fn fn) {
  const json* v = Member(obj, key);
  if (v == nullptr) return;
  // Paths grow as loops nest: the second version of the third group is reported as
  // groups[2].versions[1].
  const std::string p = path.empty() ? key : path + "." + key;
  if (!v->is_array()) throw Problem{p + ": expected an array"};
  for (std::size_t i = 0; i < v->size(); ++i) fn((*v)[i], p + "[" + std::to_string(i) + "]");
}

// Whether `name` may stand as one segment of a request path: what Kubernetes
// allows for group, version and resource names (lower-case letters, digits,
// '-' and '.'), never "." or "..". Names from discovery become paths, so a
// server must not be able to steer a request elsewhere with them.
bool IsPathName(std::string_view name) {
  if (name.empty() || name.size() > 253 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// Checks a name from discovery ("group/version", or a resource with its
// sub-resource) segment by segment; `allowEmptyFirst` admits the core
// group's empty group in a group version.
void CheckPathNames(const std::string& value, const std::string& path, bool allowEmptyFirst) {
  // For "apps/v1" `start` is 0 and then 5, giving the parts "apps" and "v1". A trailing slash
  // leaves an empty last part, which is refused.
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const std::size_t slash = value.find('/', start);
    const std::string_view part = std::string_view(value).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    // Requiring a slash after the empty part admits "/v1" but still refuses a wholly empty value.
    const bool emptyOk = first && allowEmptyFirst && slash != std::string::npos && part.empty();
    if (!emptyOk && !IsPathName(part)) {
      throw Problem{Sprintf("%s: %q is not a valid name", path, value)};
    }
    if (slash == std::string::npos) return;
    start = slash + 1;
  }
}

// Parses and decodes `body` with `fn`, turning problems into "decoding WHAT: ..." errors.
template <typename T, typename Fn>
Result<T> Decode(std::string_view body, const char* what, Fn fn) {
  auto doc = ParseJson(body);
  if (!doc) return Fail(Wrapf(doc.error(), "decoding %s", what));
  try {
    return fn(Object(*doc, ""));
  } catch (const Problem& p) {
    return Fail(Errorf("decoding %s: %s", what, p.text));
  }
}

}  // namespace

Result<std::vector<std::string>> DecodeAPIVersions(std::string_view body) {
  return Decode<std::vector<std::string>>(body, "APIVersions", [](const json& doc) {
    std::vector<std::string> versions;
    ForEach(doc, "versions", "", [&](const json& v, const std::string& p) {
      if (!v.is_string()) throw Problem{p + ": expected a string"};
      // Stored before it is checked: a refusal throws out of the lambda and discards the whole
      // vector, so no caller sees the bad name.
      versions.push_back(v.get<std::string>());
      CheckPathNames(versions.back(), p, false);
    });
    return versions;
  });
}

Result<std::vector<APIGroup>> DecodeAPIGroupList(std::string_view body) {
  return Decode<std::vector<APIGroup>>(body, "APIGroupList", [](const json& doc) {
    std::vector<APIGroup> groups;
    ForEach(doc, "groups", "", [&](const json& g, const std::string& p) {
      // The reference stays valid through the inner loop because `groups` does not grow again
      // until the next element.
      APIGroup& group = groups.emplace_back();
      group.Name = String(Object(g, p), "name", p);
      if (!group.Name.empty()) CheckPathNames(group.Name, p + ".name", false);
      ForEach(g, "versions", p, [&](const json& v, const std::string& vp) {
        // Braced initializers are evaluated left to right, so Object has checked `v` before the
        // second String reads it.
        group.Versions.push_back(
            {String(Object(v, vp), "groupVersion", vp), String(v, "version", vp)});
        // A missing groupVersion reads as empty and fails here, unlike in DecodeAPIResourceList,
        // where it may be left out.
        CheckPathNames(group.Versions.back().GroupVersion, vp + ".groupVersion", true);
      });
      // Keeps the short version ("v1"), because SelectPreferredResources compares it with
      // APIGroupVersion::Version and not with the group-version text.
      if (const json* pref = Member(g, "preferredVersion")) {
        group.PreferredVersion =
            String(Object(*pref, p + ".preferredVersion"), "version", p + ".preferredVersion");
      }
    });
    return groups;
  });
}

Result<APIResourceList> DecodeAPIResourceList(std::string_view body) {
  return Decode<APIResourceList>(body, "APIResourceList", [](const json& doc) {
    APIResourceList list;
    list.GroupVersion = String(doc, "groupVersion", "");
    if (!list.GroupVersion.empty()) CheckPathNames(list.GroupVersion, "groupVersion", true);
    ForEach(doc, "resources", "", [&](const json& r, const std::string& p) {
      APIResource& res = list.Resources.emplace_back();
      res.Name = String(Object(r, p), "name", p);
      // Sub-resources such as "pods/log" pass as two segments; an absent name is refused.
      CheckPathNames(res.Name, p + ".name", false);
      if (const json* ns = Member(r, "namespaced")) {
        if (!ns->is_boolean()) throw Problem{p + ".namespaced: expected a boolean"};
        res.Namespaced = ns->get<bool>();
      }
      res.Group = String(r, "group", p);
      res.Version = String(r, "version", p);
      res.Kind = String(r, "kind", p);
      ForEach(r, "verbs", p, [&](const json& v, const std::string& vp) {
        if (!v.is_string()) throw Problem{vp + ": expected a string"};
        res.Verbs.push_back(v.get<std::string>());
      });
    });
    return list;
  });
}

std::vector<APIResourceList> SelectPreferredResources(
    const std::vector<APIGroup>& groups, const std::map<std::string, APIResourceList>& documents) {
  std::vector<APIResourceList> result;
  for (const APIGroup& group : groups) {
    // For each resource name of the group: where its chosen entry lives.
    struct Choice {
      std::size_t list, index;  // position in `lists` and in that document
      bool preferred;
    };
    // Declared per group, so the same resource name in two groups is kept once for each.
    std::map<std::string, Choice, std::less<>> chosen;
    std::vector<std::pair<std::string, const APIResourceList*>> lists;  // group version, document
    for (const APIGroupVersion& version : group.Versions) {
      auto doc = documents.find(version.GroupVersion);
      if (doc == documents.end()) continue;
      const bool preferred = version.Version == group.PreferredVersion;
      const std::size_t listIndex = lists.size();
      // A version without a document takes no index, so `listIndex` is the position in `lists`,
      // not in `group.Versions`. The pointer refers into `documents`, which must outlive the loop.
      lists.emplace_back(version.GroupVersion, &doc->second);
      const auto& resources = doc->second.Resources;
      for (std::size_t i = 0; i < resources.size(); ++i) {
        const std::string& name = resources[i].Name;
        if (name.find('/') != std::string::npos) continue;
        auto it = chosen.find(name);
        // With v1beta1 listed before a preferred v1, a name in both is first taken from v1beta1
        // and then moved to v1, while a name in v1beta1 alone stays there. A duplicate within one
        // document keeps its first entry.
        if (it == chosen.end()) {
          chosen.emplace(name, Choice{listIndex, i, preferred});
        } else if (preferred && !it->second.preferred) {
          it->second = Choice{listIndex, i, true};
        }
      }
    }
    // Keep document order within each list: mark the chosen entries, then walk.
    std::vector<std::set<std::size_t>> picked(lists.size());
    // `chosen` is sorted by name; the sets sort by index instead, which restores document order.
    for (const auto& [name, choice] : chosen) picked[choice.list].insert(choice.index);
    for (std::size_t l = 0; l < lists.size(); ++l) {
      if (picked[l].empty()) continue;
      APIResourceList out;
      // Taken from the group's entry, since the document's own GroupVersion may be empty.
      out.GroupVersion = lists[l].first;
      for (std::size_t index : picked[l])
        out.Resources.push_back(lists[l].second->Resources[index]);
      result.push_back(std::move(out));
    }
  }
  return result;
}

}  // namespace cbp::kube
