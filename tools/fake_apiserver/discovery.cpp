/*
 * Renders the JSON documents from which clients learn what groups, versions and resources the
 * server offers. RenderDiscovery first merges the table's rows into groups, then writes one text
 * per request path, calling ResourceList to walk the table again for each group version. Both
 * walks skip the same removed ids, which keeps the group documents and the resource lists in
 * agreement. The result is a snapshot: after a change to the removed set it has to be rendered
 * anew.
 */
#include "fake_apiserver/discovery.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace cbp::fake {
namespace {

using Json = nlohmann::ordered_json;

// One named API group gathered from its rows. Its versions hold no duplicates and keep the order
// in which they were first seen.
struct Group {
  std::string name;
  std::vector<std::string> versions;
  std::string preferred;
};

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Json VersionEntry(const std::string& group, const std::string& version) {
  return Json{{"groupVersion", ResourceTable::GroupVersion(group, version)}, {"version", version}};
}

Json GroupEntry(const Group& g) {
  Json versions = Json::array();
  for (const std::string& v : g.versions) versions.push_back(VersionEntry(g.name, v));
  return Json{{"name", g.name},
              {"versions", std::move(versions)},
              {"preferredVersion", VersionEntry(g.name, g.preferred)}};
}

// Subresource entries follow what real servers publish: status shares the
// parent's kind, scale is an autoscaling/v1 Scale, others are read-only.
Json SubresourceEntry(const ResourceType& t, const std::string& sub) {
  Json e{{"name", t.plural + "/" + sub}, {"singularName", ""}, {"namespaced", t.namespaced}};
  if (sub == "scale") {
    e["group"] = "autoscaling";
    e["version"] = "v1";
    e["kind"] = "Scale";
    e["verbs"] = {"get", "patch", "update"};
  } else if (sub == "status") {
    e["kind"] = t.kind;
    e["verbs"] = {"get", "patch", "update"};
  } else {
    // For example, "log" under "pods" gives the name "pods/log" with the parent's kind and only
    // the verb get.
    e["kind"] = t.kind;
    // Braces around a single string still make a JSON array, which clients expect for verbs.
    e["verbs"] = {"get"};
  }
  return e;
}

Json ResourceList(const ResourceTable& table, const std::set<int>& removed,
                  const std::string& group, const std::string& version) {
  Json resources = Json::array();
  // A type's id is its index in the table, so the loop must count through removed rows too rather
  // than renumber.
  for (int id = 0; id < static_cast<int>(table.Types().size()); ++id) {
    const ResourceType& t = table.Types()[id];
    // A row serving several versions is listed under each of them; one that lacks this version is
    // skipped even if its group matches.
    if (removed.contains(id) || t.group != group ||
        std::find(t.versions.begin(), t.versions.end(), version) == t.versions.end()) {
      continue;
    }
    Json entry{{"name", t.plural},
               {"singularName", Lower(t.kind)},
               {"namespaced", t.namespaced},
               {"kind", t.kind},
               {"verbs", t.verbs}};
    if (!t.shortNames.empty()) entry["shortNames"] = t.shortNames;
    if (!t.categories.empty()) entry["categories"] = t.categories;
    resources.push_back(std::move(entry));
    for (const std::string& sub : t.subresources) resources.push_back(SubresourceEntry(t, sub));
  }
  Json doc{{"kind", "APIResourceList"}};
  // Only the core group, whose name is empty, goes without apiVersion in its list.
  if (!group.empty()) doc["apiVersion"] = "v1";
  doc["groupVersion"] = ResourceTable::GroupVersion(group, version);
  doc["resources"] = std::move(resources);
  return doc;
}

}  // namespace

std::unordered_map<std::string, std::string> RenderDiscovery(const ResourceTable& table,
                                                             const std::string& serverAddress,
                                                             const std::set<int>& removed) {
  // A vector rather than a map, so that groups are published in row order.
  std::vector<Group> groups;
  for (int id = 0; id < static_cast<int>(table.Types().size()); ++id) {
    const ResourceType& t = table.Types()[id];
    // Core resources have no group name and are published under /api/v1 instead of /apis.
    if (t.group.empty() || removed.contains(id)) continue;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return g.name == t.group; });
    if (it == groups.end()) {
      // The preferred version comes from the first row that isn't removed; later rows of the group
      // add versions but don't change it.
      groups.push_back(Group{t.group, {}, t.preferredVersion});
      it = groups.end() - 1;
    }
    // Rows with [v1] and then [v1beta1, v1] give the group v1, v1beta1.
    for (const std::string& v : t.versions) {
      if (std::find(it->versions.begin(), it->versions.end(), v) == it->versions.end()) {
        it->versions.push_back(v);
      }
    }
  }

  std::unordered_map<std::string, std::string> docs;
  docs["/version"] = Json{{"major", "1"},
                          {"minor", "32"},
                          {"gitVersion", "v1.32.0"},
                          {"gitCommit", "0000000000000000000000000000000000000000"},
                          {"gitTreeState", "clean"},
                          {"buildDate", "2024-12-11T00:00:00Z"},
                          {"platform", "linux/amd64"}}
                         .dump();
  docs["/api"] = Json{{"kind", "APIVersions"},
                      {"versions", {"v1"}},
                      {"serverAddressByClientCIDRs",
                       {Json{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", serverAddress}}}}}
                     .dump();
  // Published even if no core resource is left; its resources are then an empty array.
  docs["/api/v1"] = ResourceList(table, removed, "", "v1").dump();

  Json list = Json::array();
  for (const Group& g : groups) {
    list.push_back(GroupEntry(g));
    // The same entry serves twice: bare inside the /apis list, and here as the source of a
    // standalone document that adds kind and apiVersion.
    Json one = GroupEntry(g);
    docs["/apis/" + g.name] =
        Json{{"kind", "APIGroup"}, {"apiVersion", "v1"}, {"name", g.name},
             {"versions", one["versions"]}, {"preferredVersion", one["preferredVersion"]}}
            .dump();
    // These versions come from rows still present, so none of these lists is empty.
    for (const std::string& v : g.versions) {
      docs["/apis/" + g.name + "/" + v] = ResourceList(table, removed, g.name, v).dump();
    }
  }
  docs["/apis"] =
      Json{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", std::move(list)}}.dump();
  return docs;
}

}  // namespace cbp::fake
