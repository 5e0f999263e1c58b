// What a restored object must point at again: the owner references of its
// backed-up copy (whose UIDs belong to the cluster it was backed up from),
// and how they are joined with those the live object has.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace cbp::restore {

// One owner reference of a backed-up object, without its old UID.
struct BackedUpOwner {
  std::string APIVersion, Kind, Name;
  bool Controller = false;
  bool BlockOwnerDeletion = false;
  bool operator==(const BackedUpOwner&) const = default;
};

// An owner found in the target cluster: the backed-up reference (its API
// version the one the owner was found under) and the live owner's UID.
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

// The value of the annotation that carries `owners` on a restored object
// until they are back: a JSON list of [apiVersion, kind, name, controller,
// blockOwnerDeletion] lists, or, when that is longer than
// kPlainOwnersAnnotationBytes, "deflate:" and the list deflated and
// written in base64.
inline constexpr std::size_t kPlainOwnersAnnotationBytes = 4096;
std::string EncodeOwnersAnnotation(const std::vector<BackedUpOwner>& owners);

// The owners an annotation value carries; a value that is not one that
// EncodeOwnersAnnotation makes (or that inflates beyond
// kMaxOwnersAnnotationInflated) fails, saying why.
inline constexpr std::size_t kMaxOwnersAnnotationInflated = 8 * 1024 * 1024;
Result<std::vector<BackedUpOwner>> DecodeOwnersAnnotation(std::string_view value);

// The bytes Kubernetes allows for all annotations of one object together
// (keys and values).
inline constexpr std::size_t kMaxAnnotationBytes = 256 * 1024;

// An object's owner as the owner chain is followed: group, kind and name
// (owners are in the object's namespace).
struct OwnerHop {
  std::string Group, Kind, Name;
  auto operator<=>(const OwnerHop&) const = default;
};

// What deciding which Clusters an object belongs to reads of it: the value
// of its cluster-name label ("" without one) and its owners.
struct BelongingFacts {
  std::string ClusterLabel;
  std::vector<OwnerHop> Owners;
};

// The facts of an owner in the object's namespace; nullopt when there is
// no such object (or it cannot be read this round).
using BelongingLookup = std::function<std::optional<BelongingFacts>(const OwnerHop&)>;

// Owners followed from an object, at most: a longer chain is cut there.
inline constexpr int kMaxOwnerChain = 8;

// The names of the Clusters (of the object's namespace) that an object
// belongs to: the one its cluster-name label names, each Cluster among its
// owners, and those its owners belong to, found through `lookup`, each
// owner once. Empty: it belongs to no Cluster.
std::set<std::string> ClustersOf(const BelongingFacts& object, const BelongingLookup& lookup);

}  // namespace cbp::restore
