// What a Qelvar infrastructure provider writes into the status of an
// infrastructure cluster or machine once the site holds what it stands for:
// the fields Cluster API reads under both of its contracts (v1beta1:
// status.ready; v1beta2: status.initialization.provisioned), and a machine's
// addresses.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace cbp::qelvar {

// An infrastructure object that stands for something that exists on the
// site: a QelvarCluster or a QelvarMachine, by namespace and name.
struct ExistingInfrastructure {
  std::string kind;  // "QelvarCluster" or "QelvarMachine"
  std::string ns, name;
  // A machine's addresses as Cluster API reads them ([{type, address}]);
  // ignored for a cluster.
  nlohmann::json addresses = nlohmann::json::array();
};

// The existing infrastructure listed in `document`: a JSON array of
// {"kind", "namespace", "name", "addresses"?}. Entries of other kinds, or
// without a name, are refused with an error naming the entry.
std::optional<std::vector<ExistingInfrastructure>> ParseExisting(const nlohmann::json& document,
                                                                 std::string& error);

// The merge patch of the status subresource that makes `object` read as
// provisioned, or nothing when its status says so already.
std::optional<nlohmann::json> ProvisionedStatusPatch(const nlohmann::json& object,
                                                     const ExistingInfrastructure& existing);

}  // namespace cbp::qelvar
