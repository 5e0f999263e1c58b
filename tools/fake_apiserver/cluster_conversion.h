// Conversion of Cluster API Clusters between the two versions the group
// serves, as its conversion webhook does: v1beta1 names the class by
// spec.topology.class and classNamespace and references with apiVersion;
// v1beta2 by spec.topology.classRef and references with apiGroup.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace cbp::fake {

// The group and kind whose objects are converted.
inline constexpr std::string_view kClusterGroup = "cluster.x-k8s.io";
inline constexpr std::string_view kClusterKind = "Cluster";

// The version a Cluster stored in `version` is also served in with another
// shape ("" when there is none).
std::string_view OtherClusterVersion(std::string_view version);

// `cluster` (without apiVersion and kind) in the shape of version `to`,
// converted from version `from`. Members that have no counterpart stay.
nlohmann::json ConvertCluster(nlohmann::json cluster, std::string_view from, std::string_view to);

}  // namespace cbp::fake
