#include "plugin/core/cluster_ref.h"

#include "plugin/core/constants.h"
#include "plugin/core/whole_object_read.h"

namespace cbp::core {

ClusterRef ClusterRef::From(const nlohmann::json& cluster) {
  ClusterRef ref;
  if (const auto meta = cluster.find("metadata"); meta != cluster.end() && meta->is_object()) {
    ref.Name = StringMember(*meta, "name");
    ref.Namespace = StringMember(*meta, "namespace");
    ref.UID = StringMember(*meta, "uid");
  }
  // v1beta2 names the class by a reference; v1beta1 (and what came before)
  // by two members of the topology. A version without a schema of its own
  // is read in whichever shape it carries.
  const auto version = cluster.find("apiVersion");
  const std::string apiVersion =
      version != cluster.end() && version->is_string() ? version->get<std::string>() : "";
  if (const auto spec = cluster.find("spec"); spec != cluster.end() && spec->is_object()) {
    if (const auto topology = spec->find("topology");
        topology != spec->end() && topology->is_object()) {
      ref.HasTopology = true;
      const auto classRef = topology->find("classRef");
      const bool byReference = apiVersion == kClusterV1beta2 ||
                               (!apiVersion.empty() && apiVersion != kClusterV1beta1 &&
                                classRef != topology->end() && classRef->is_object());
      if (!byReference) {
        ref.Class = StringMember(*topology, "class");
        ref.ClassNamespace = StringMember(*topology, "classNamespace");
      } else if (classRef != topology->end() && classRef->is_object()) {
        ref.Class = StringMember(*classRef, "name");
        ref.ClassNamespace = StringMember(*classRef, "namespace");
      }
    }
  }
  if (ref.ClassNamespace.empty()) ref.ClassNamespace = ref.Namespace;
  return ref;
}

}  // namespace cbp::core
