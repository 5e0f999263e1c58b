// The few fields of a Cluster that the actions read: its name, namespace and
// UID, and the ClusterClass its topology names, in either version's shape.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace cbp::core {

// The fields of a Cluster that the actions read.
struct ClusterRef {
  std::string Name, Namespace, UID;
  bool HasTopology = false;
  // The ClusterClass named by the topology: v1beta1 spec.topology.class and
  // classNamespace, v1beta2 spec.topology.classRef.name and namespace.
  std::string Class;
  std::string ClassNamespace;  // the Cluster's own namespace when none is named
  static ClusterRef From(const nlohmann::json& cluster);
};

}  // namespace cbp::core
