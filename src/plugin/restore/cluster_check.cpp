#include "plugin/restore/cluster_check.h"

#include <set>
#include <vector>

#include "kube/json_patch.h"
#include "plugin/core/cluster_ref.h"
#include "plugin/core/constants.h"
#include "plugin/core/whole_object_read.h"
#include "plugin/restore/cluster_resume.h"
#include "plugin/restore/operation_outcome.h"
#include "plugin/restore/relink.h"
#include "plugin/restore/restore_record.h"
#include "util/format.h"

namespace cbp::restore {

using nlohmann::json;

namespace {

// An object a Cluster names: group, kind, namespace and name, and what it is to the Cluster.
struct NamedObject {
  std::string group, kind, ns, name, role;
};

// The objects the Cluster `live` names that must exist: its infrastructure,
// its control plane and its class, read by the Cluster's version.
std::vector<NamedObject> ObjectsNamedBy(const json& live) {
  std::vector<NamedObject> named;
  const std::string ns = core::StringMember(MemberOf(live, "metadata"), "namespace");
  const json& spec = MemberOf(live, "spec");
  for (const auto& [member, role] : {std::pair{"infrastructureRef", "infrastructure"},
                                     std::pair{"controlPlaneRef", "control plane"}}) {
    const json& ref = MemberOf(spec, member);
    if (!ref.is_object()) continue;
    // v1beta2 names the group, v1beta1 the API version (and maybe a namespace).
    std::string group = ref.contains("apiGroup") ? core::StringMember(ref, "apiGroup") : GroupOf(core::StringMember(ref, "apiVersion"));
    std::string refNs = core::StringMember(ref, "namespace");
    named.push_back({std::move(group), core::StringMember(ref, "kind"), refNs.empty() ? ns : refNs,
                     core::StringMember(ref, "name"), role});
  }
  const core::ClusterRef cluster = core::ClusterRef::From(live);
  if (!cluster.Class.empty()) {
    named.push_back({"cluster.x-k8s.io", std::string(core::kClusterClassKind), cluster.ClassNamespace,
                     cluster.Class, "class"});
  }
  return named;
}

}  // namespace

std::map<std::string, std::string> RecordedFailures(const json& cluster) {
  std::map<std::string, std::string> failures;
  const json& annotations = MemberOf(MemberOf(cluster, "metadata"), "annotations");
  if (!annotations.is_object()) return failures;
  for (const auto& [key, value] : annotations.items()) {
    if (key.starts_with(core::kOwnersFailedAnnotationPrefix) && value.is_string()) {
      failures.emplace(key, value.get<std::string>());
    }
  }
  return failures;
}

OperationProgress CheckCluster(Round& round, const RestoreOperation& op, const ResourceInfo& resource,
                               const json& cluster, const std::string& described, const json& restore,
                               const RestoreObjectSet& relinked, RestoreObjectSet& writable) {
  const FieldLogger& log = round.Logger();
  const std::string marker = MarkerOf(restore);
  const std::map<std::string, std::string> failures = RecordedFailures(cluster);
  // Ends the operation with an error; the Cluster stays paused, without the
  // failures recorded on it.
  auto fail = [&](const std::string& err) {
    if (!failures.empty()) {
      json annotations = json::object();
      for (const auto& [key, why] : failures) annotations[key] = nullptr;
      const json patch = {{"metadata", {{"annotations", std::move(annotations)}}}};
      if (Result<json> cleared = round.Client().Patch(resource.gvr, op.Namespace, op.Name, kube::PatchType::kMerge,
                                                      patch.dump());
          !cleared) {
        log.Warnf("the failures recorded on %s stay: %s", ObjectText(op), cleared.error().Text());
      }
    }
    log.Warnf("%s", err);
    return Done(described, err);
  };

  // What the Cluster names must exist.
  std::vector<std::string> missing;
  for (const NamedObject& named : ObjectsNamedBy(cluster)) {
    Result<Round::Lookup> found = round.Find(named.group, named.kind, named.ns, named.name);
    if (!found) return Waiting(Sprintf("%s waits: %s", ObjectText(op), Wrapf(found.error(), "failed to check it").Text()));
    if (!found->notYet.empty()) {
      return Waiting(Sprintf("%s waits for its %s %s %s/%s: %s", ObjectText(op), named.role, named.kind, named.ns,
                             named.name, found->notYet));
    }
    if (found->uid.empty()) missing.push_back(Sprintf("%s %s %s/%s", named.role, named.kind, named.ns, named.name));
  }
  if (!missing.empty()) {
    return fail(Sprintf("%s names objects that do not exist, and will not come, since every item "
                        "of the restore exists: %s; it stays paused",
                        ObjectText(op), NameSome(missing)));
  }

  // Every object of the Cluster must have its owners back, or have failed.
  Result<std::shared_ptr<const AwaitingScan>> scan = round.Awaiting(marker);
  if (!scan) return Waiting(Sprintf("%s waits: %s", ObjectText(op), Wrapf(scan.error(), "failed to check it").Text()));
  Result<std::shared_ptr<const Belonging>> belonging = round.BelongingIn(marker, op.Namespace);
  if (!belonging) {
    return Waiting(Sprintf("%s waits: %s", ObjectText(op), Wrapf(belonging.error(), "failed to check it").Text()));
  }
  std::set<std::string> failedObjects;
  for (const auto& [key, why] : failures) failedObjects.insert(why.substr(0, why.find(": ")));
  std::vector<std::string> waiting;
  for (const auto& [object, clusters] : **belonging) {
    if (!clusters.contains(op.Name) || failedObjects.contains(object) || relinked.Contains(marker, object)) continue;
    waiting.push_back(object);
  }
  std::string unchecked;
  if (!(*scan)->skipped.empty()) {
    unchecked = Sprintf("; not checked, as their lists failed: %s", NameSome((*scan)->skipped));
  }
  if (!waiting.empty()) {
    // An object that fails tells the Cluster with a write to it: a Cluster
    // that refuses that write would wait for it until the restore times out,
    // and could not be resumed either. The server is asked once per process
    // whether it would take such a write (a dry run).
    if (!writable.Contains(marker, ObjectText(op))) {
      const Status probe = round.Client().DryRunPatch(resource.gvr, op.Namespace, op.Name, kube::PatchType::kMerge,
                                                      FailureRecord(op, ObjectText(op) + ": probe"));
      if (!probe && RefusesForGood(probe.error())) {
        return fail(Sprintf("%s stays paused: it cannot be written, so neither the failure of one of its objects "
                            "can be recorded on it nor can it be resumed: %s",
                            ObjectText(op), probe.error().Text()));
      }
      if (probe) writable.Add(marker, ObjectText(op));
    }
    OperationProgress progress = Waiting(Sprintf("%s waits for %d of its objects to get their owner references back: %s%s",
                                                 ObjectText(op), waiting.size(), NameSome(waiting), unchecked));
    progress.NTotal = static_cast<std::int64_t>(waiting.size());
    progress.OperationUnits = "objects awaiting their owners";
    return progress;
  }
  if (!failures.empty()) {
    std::vector<std::string> reasons;
    for (const auto& [key, why] : failures) reasons.push_back(why);
    return fail(Sprintf("%s stays paused: the owner references of %d of its objects could not be put back: %s",
                        ObjectText(op), failures.size(), NameSome(reasons)));
  }

  return ResumeCluster(round, op, resource, cluster, restore, unchecked);
}

}  // namespace cbp::restore
