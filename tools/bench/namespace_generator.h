// A large Cluster API management namespace for benchmarks, made in memory:
// hundreds of workload clusters, each with the whole object tree its
// controllers own (control plane, machine deployments, sets, machines with
// their bootstrap configs, infrastructure machines and VMs, IP claims and
// addresses, Secrets, templates), the ClusterClasses, identities, addon sets
// and runtime-extension components they use, and a discovery table of about
// 150 API resources, most of them as empty or sparsely populated as on a
// real management cluster. The same shape always gives the same objects.
// The Cluster API objects, workloads and pods carry what a real API server
// requires of them (selectors, pod templates, kubeadm configuration), so
// the namespace also loads into a real control plane.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fake_apiserver/fake_apiserver.h"
#include "util/error.h"

namespace cbp::bench {

// How large and which namespace.
struct NamespaceShape {
  int clusters = 300;             // workload clusters in the namespace
  std::string ns = "fleet";       // the management namespace
  std::uint64_t seed = 20250110;  // every random choice derives from it
};

// An object by group, kind, namespace and name.
struct ObjectRef {
  std::string group, kind, ns, name;
  auto operator<=>(const ObjectRef&) const = default;
};

// The generated objects, ready for the fake API server.
struct GeneratedNamespace {
  std::string ns;
  // The resource table: the rows given as the base, then the generated
  // provider-like and platform groups.
  std::vector<fake::ResourceType> resources;
  // JSON `kind: List` documents for ServerOptions::objectDocuments.
  std::vector<std::string> documents;
  // The workload clusters of the namespace, by index.
  std::vector<std::string> clusterNames;
  std::size_t objects = 0;             // over every namespace and scope
  std::size_t objectsInNamespace = 0;  // in the management namespace
};

// The objects of `shape` on the table `base` (the rows of a real management
// cluster, e.g. the sample's; they must serve the Cluster API, Qelvar,
// IPAM, addons, runtime, platform, core and apps kinds the clusters use).
// Fails when a kind the namespace needs is not in `base`.
Result<GeneratedNamespace> GenerateNamespace(const NamespaceShape& shape,
                                             const std::vector<fake::ResourceType>& base);

// What the selective backup of cluster `index` of `shape` names besides the
// Cluster itself, with the plugin's default configuration: its owner tree,
// its objects tied by label or name, its IP pool, addon sets, ClusterClass
// with its templates, infrastructure identity with its Secret, and the
// runtime-extension components. Sorted. Cluster 0 always has all of these.
std::vector<ObjectRef> ExpectedSelectiveBackup(const NamespaceShape& shape, int index);

}  // namespace cbp::bench
