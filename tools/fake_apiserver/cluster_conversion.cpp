/*
 * Converts a Cluster document between v1beta1 and v1beta2 by reshaping the parts that differ: the
 * topology's class, the two object references and the failure domains in status. ConvertCluster
 * finds these parts and hands references and domains to a helper for the wanted direction, which
 * edits them in place. The document's own apiVersion is not touched. Going to v1beta2 drops
 * details of a reference, so a round trip need not give back the same document.
 */
#include "fake_apiserver/cluster_conversion.h"

#include <string>

namespace cbp::fake {
namespace {

using nlohmann::json;

constexpr std::string_view kV1beta1 = "v1beta1";
constexpr std::string_view kV1beta2 = "v1beta2";

// {apiVersion: "g/v", kind, name, namespace} -> {apiGroup: g, kind, name}.
void ReferenceToV1beta2(json& ref) {
  if (!ref.is_object()) return;
  if (const auto version = ref.find("apiVersion"); version != ref.end() && version->is_string()) {
    const std::string text = *version;
    const std::size_t slash = text.find('/');
    // "infrastructure.cluster.x-k8s.io/v1beta1" gives the part before the slash; a core "v1" has
    // no slash and gives an empty group. The version itself is lost.
    ref["apiGroup"] = slash == std::string::npos ? std::string() : text.substr(0, slash);
    ref.erase("apiVersion");
  }
  ref.erase("namespace");
  ref.erase("uid");
  ref.erase("resourceVersion");
  ref.erase("fieldPath");
}

// {apiGroup: g, kind, name} -> {apiVersion: "g/v1beta1", kind, name, namespace}.
void ReferenceToV1beta1(json& ref, const std::string& ns) {
  if (!ref.is_object()) return;
  if (const auto group = ref.find("apiGroup"); group != ref.end() && group->is_string()) {
    // An apiGroup holds no version, so v1beta1 is assumed whatever the reference said before. The
    // group is read before the erase, which invalidates the iterator.
    ref["apiVersion"] = group->get<std::string>() + "/v1beta1";
    ref.erase("apiGroup");
  }
  // The reference has no namespace of its own in v1beta2; it gets the Cluster's.
  if (!ns.empty()) ref["namespace"] = ns;
}

// status.failureDomains: a map by name in v1beta1, a list of entries that
// carry their name in v1beta2.
void FailureDomainsToV1beta2(json& status) {
  const auto domains = status.find("failureDomains");
  if (domains == status.end() || !domains->is_object()) return;
  json list = json::array();
  for (auto& [name, domain] : domains->items()) {
    json entry = domain.is_object() ? domain : json::object();
    // Set after the copy, so the map key wins over a "name" inside the domain. A domain that is
    // not an object becomes an entry with the name alone.
    entry["name"] = name;
    list.push_back(std::move(entry));
  }
  *domains = std::move(list);
}

void FailureDomainsToV1beta1(json& status) {
  const auto domains = status.find("failureDomains");
  if (domains == status.end() || !domains->is_array()) return;
  json map = json::object();
  for (const auto& entry : *domains) {
    // An entry without a string name has no key to go under and is left out. Of two entries with
    // the same name the later one stays.
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
    json domain = entry;
    domain.erase("name");
    map[entry["name"].get<std::string>()] = std::move(domain);
  }
  *domains = std::move(map);
}

}  // namespace

std::string_view OtherClusterVersion(std::string_view version) {
  if (version == kV1beta1) return kV1beta2;
  if (version == kV1beta2) return kV1beta1;
  return "";
}

// Works on its own copy and returns it. Equal versions, a missing spec or an unknown target give
// the document back unchanged.
json ConvertCluster(json cluster, std::string_view from, std::string_view to) {
  if (from == to || !cluster.is_object()) return cluster;
  const auto spec = cluster.find("spec");
  if (spec == cluster.end() || !spec->is_object()) return cluster;
  std::string ns;
  if (const auto meta = cluster.find("metadata"); meta != cluster.end() && meta->is_object()) {
    ns = meta->value("namespace", "");
  }
  // contains() comes first because operator[] on a mutable object would insert a null topology.
  // The pointer leads into cluster, so edits through it land in the result.
  json* topology = spec->contains("topology") && (*spec)["topology"].is_object()
                       ? &(*spec)["topology"]
                       : nullptr;
  if (to == kV1beta2) {
    if (topology && topology->contains("class")) {
      // Both values are copied before the old members are erased.
      json classRef{{"name", (*topology)["class"]}};
      if (topology->contains("classNamespace")) classRef["namespace"] = (*topology)["classNamespace"];
      topology->erase("class");
      topology->erase("classNamespace");
      (*topology)["classRef"] = std::move(classRef);
    }
    for (const char* name : {"controlPlaneRef", "infrastructureRef"}) {
      if (spec->contains(name)) ReferenceToV1beta2((*spec)[name]);
    }
    if (cluster.contains("status") && cluster["status"].is_object()) {
      FailureDomainsToV1beta2(cluster["status"]);
    }
  } else if (to == kV1beta1) {
    if (topology && topology->contains("classRef") && (*topology)["classRef"].is_object()) {
      // A copy, not a reference: the erase on the next line destroys the original.
      const json classRef = (*topology)["classRef"];
      topology->erase("classRef");
      if (classRef.contains("name")) (*topology)["class"] = classRef["name"];
      if (classRef.contains("namespace")) (*topology)["classNamespace"] = classRef["namespace"];
    }
    for (const char* name : {"controlPlaneRef", "infrastructureRef"}) {
      if (spec->contains(name)) ReferenceToV1beta1((*spec)[name], ns);
    }
    if (cluster.contains("status") && cluster["status"].is_object()) {
      FailureDomainsToV1beta1(cluster["status"]);
    }
  }
  return cluster;
}

}  // namespace cbp::fake
