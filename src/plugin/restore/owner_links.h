// What a restored object must point at again: the owner references of its
// backed-up copy (whose UIDs belong to the cluster it was backed up from),
// and how they are joined with those the live object has.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace cbp::restore {

// One owner reference of a backed-up object, without its old UID.
struct BackedUpOwner {
  std::string APIVersion, Kind, Name;
  bool Controller = false;
  bool BlockOwnerDeletion = false;
  bool operator==(const BackedUpOwner&) const = default;
};

// An owner found in the target cluster: the backed-up reference and the
// live owner's UID.
struct FoundOwner {
  BackedUpOwner Owner;
  std::string UID;
};

// The API group of an API version ("" for the core group's "v1").
std::string GroupOf(std::string_view apiVersion);

// Whether `group` is Cluster API's own or one of its providers'.
bool IsClusterAPIGroup(std::string_view group);

// The owner references of `backedUp` (metadata.ownerReferences). Entries
// that are not objects or lack an API version, a kind or a name are left
// out, each described in `problems`; so is a member that is not a list.
std::vector<BackedUpOwner> ReadBackedUpOwners(const nlohmann::json& backedUp,
                                              std::vector<std::string>& problems);

// Whether the restore action has business with `item`: it, one of its
// owners, is of a Cluster API group, or it is a Secret or ConfigMap, or it
// carries the Cluster API cluster-name label.
bool ConcernsClusterAPI(const nlohmann::json& item, const std::vector<BackedUpOwner>& owners);

// The owner references the live object is to carry: its own (`live`, the
// member as it is, maybe null) followed by each found owner it does not
// name yet, by UID. A found controller is added as such only when the live
// object has no controller (one that adopted it is kept, and no second is
// added); otherwise it is left out.
nlohmann::json JoinOwnerReferences(const nlohmann::json& live, const std::vector<FoundOwner>& found);

// "Kind name" of an owner, for descriptions and logs.
std::string OwnerText(const BackedUpOwner& owner);

}  // namespace cbp::restore
