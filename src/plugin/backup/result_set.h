// The objects a collection has gathered, keyed by UID, each with the
// reason it was included. Insertion order is kept so that the returned
// list is stable from run to run.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kube/object_meta.h"
#include "kube/record_store.h"

namespace cbp::backup {

// Why an object is part of a cluster's backup.
namespace reason {
inline constexpr std::string_view kClusterDependent = "dependent of the cluster";
inline constexpr std::string_view kClusterClass = "ClusterClass of the cluster or its dependent";
inline constexpr std::string_view kIPPool = "IP pool of the cluster's machines or its dependent";
inline constexpr std::string_view kClusterResourceSet = "ClusterResourceSet of the cluster or its dependent";
inline constexpr std::string_view kIdentity = "infrastructure identity of the cluster";
inline constexpr std::string_view kIdentitySecret = "credentials Secret of the infrastructure identity";
inline constexpr std::string_view kRuntimeExtension = "runtime-extension component";
inline constexpr std::string_view kClusterNameLabel = "carries the cluster's name label";
inline constexpr std::string_view kCredentialSecret = "credential Secret named after the cluster";
inline constexpr std::string_view kEligible = "eligible object of the cluster's namespace";
inline constexpr std::string_view kClusterResourceSetBinding = "ClusterResourceSetBinding of the cluster or its dependent";
inline constexpr std::string_view kForceMove = "marked to move with the namespace's clusters";
}  // namespace reason

// Why the collection warned about an object, worded for an operator.
namespace warning {
inline constexpr std::string_view kClassNotFound =
    "not found: the Cluster is backed up without its class and templates";
inline constexpr std::string_view kBoundSetNotFound = "named by a binding but not found: skipped";
inline constexpr std::string_view kSetResourceNotFound =
    "applied by a ClusterResourceSet but not found: skipped";
inline constexpr std::string_view kBindingsNotAList =
    "spec.bindings is not a list: the binding's sets are skipped";
inline constexpr std::string_view kBindingEntryUnnamed =
    "a binding entry names no ClusterResourceSet: skipped";
inline constexpr std::string_view kStoredWhole =
    "no schema is held for its version: stored whole, paused and annotated";
}  // namespace warning

// A condition the collection logged as a warning for a Cluster: why, the
// object it concerns and, where it helps, what named that object.
struct CollectionWarning {
  std::string Reason;
  std::string Kind, Namespace, Name;
  std::string Detail;  // "named by ClusterResourceSetBinding c2", "entry 1"; may be empty
};

// One line for an operator: "ClusterClass ns1/missing-class: not found: ...
// (named by the Cluster's topology)".
std::string WarningText(const CollectionWarning& warning);

// One gathered object.
struct CollectedObject {
  const kube::ObjectRecord* record;
  std::string_view reason;
};

// Records put by reference must outlive the set.
class ResultSet {
 public:
  // Puts `record` under its UID; an entry with the same UID gets the new
  // record (and keeps its first reason).
  void Put(const kube::ObjectRecord& record, std::string_view why);
  // Puts a record the set keeps a copy of (objects not among the listed ones).
  void PutCopy(const kube::ObjectMeta& record, std::string_view why);
  void PutCopy(const kube::ObjectRecord& record, std::string_view why);
  // Puts `record` only when its UID is not present; true when it was added.
  bool AddIfAbsent(const kube::ObjectRecord& record, std::string_view why);
  bool Contains(std::string_view uid) const { return index_.contains(uid); }
  // Removes the entry of `uid`, if any.
  void Erase(std::string_view uid);
  // The entries in the order they were first added.
  std::vector<CollectedObject> Entries() const;

  // A reason made at run time, kept as long as the set.
  std::string_view OwnReason(std::string reason);

  // Keeps a warning of the collection (the caller logs it), in order.
  void Warn(CollectionWarning warning) { warnings_.push_back(std::move(warning)); }
  const std::vector<CollectionWarning>& Warnings() const { return warnings_; }

 private:
  kube::RecordStore copies_;  // memory of the copies
  std::deque<kube::ObjectRecord> owned_;
  std::deque<std::string> reasons_;
  std::vector<CollectionWarning> warnings_;
  std::vector<CollectedObject> entries_;  // erased entries have a null record
  std::unordered_map<std::string_view, std::size_t> index_;  // keys view the records' UIDs
};

}  // namespace cbp::backup
