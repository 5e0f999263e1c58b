#include "plugin/restore/relink.h"

#include <cstdio>
#include <functional>
#include <optional>
#include <set>

#include "kube/api_errors.h"
#include "kube/json_patch.h"
#include "plugin/core/constants.h"
#include "plugin/core/whole_object_read.h"
#include "plugin/restore/operation_outcome.h"
#include "plugin/restore/restore_cluster_action.h"
#include "plugin/restore/restore_record.h"
#include "util/format.h"

namespace cbp::restore {

using nlohmann::json;

namespace {

// The longest reason written into a failure annotation of a Cluster.
constexpr std::size_t kMaxFailureReasonBytes = 1024;

// The annotation key under which the failure of one object is recorded on
// its Cluster: one key an object, so that objects failing at once do not
// contend for one value.
std::string FailureAnnotationKey(const RestoreOperation& op) {
  const std::size_t hash = std::hash<std::string>{}(op.Group + "|" + ObjectText(op));
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return core::kOwnersFailedAnnotationPrefix + hex;
}

// "/metadata/labels/<key>".
std::string LabelPointer(std::string_view key) { return "/metadata/labels/" + kube::JsonPointerEscape(key); }

bool CarriesOwnerList(const json& object) {
  return MemberOf(MemberOf(MemberOf(object, "metadata"), "annotations"), core::kBackedUpOwnersAnnotation.c_str())
      .is_string();
}

// Takes the restore's mark and owner list off an object whose owner
// references could not be written, where a write still can: its
// operation has ended.
void Unmark(Round& round, const ResourceInfo& resource, const RestoreOperation& op, const json& live) {
  if (!live.is_object()) return;
  Result<json> written =
      round.Client().Patch(resource.gvr, op.Namespace, op.Name, kube::PatchType::kJson,
                           kube::GuardedJsonPatch(ResourceVersionOf(live), Unmarking(live)));
  if (!written) round.Logger().Warnf("the restore's mark stays on %s: %s", ObjectText(op), written.error().Text());
}

}  // namespace

std::string FailureRecord(const RestoreOperation& op, const std::string& why) {
  return json({{"metadata", {{"annotations", {{FailureAnnotationKey(op), why}}}}}}).dump();
}

bool RefusesForGood(const Error& err) { return kube::IsForbidden(err) || kube::IsInvalid(err); }

std::string AnnotationPointer(std::string_view key) {
  return "/metadata/annotations/" + kube::JsonPointerEscape(key);
}

bool CarriesMark(const json& object, const std::string& marker) {
  return core::StringMember(MemberOf(MemberOf(object, "metadata"), "labels"), core::kAwaitingOwnersLabel.c_str()) ==
         marker;
}

json Unmarking(const json& live) {
  json ops = json::array();
  ops.push_back({{"op", "remove"}, {"path", LabelPointer(core::kAwaitingOwnersLabel)}});
  if (CarriesOwnerList(live)) {
    ops.push_back({{"op", "remove"}, {"path", AnnotationPointer(core::kBackedUpOwnersAnnotation)}});
  }
  return ops;
}

std::string ResourceVersionOf(const json& object) {
  return core::StringMember(MemberOf(object, "metadata"), "resourceVersion");
}

std::expected<PutBack, RelinkFailure> PutOwnersBack(Round& round, const RestoreOperation& op,
                                                    const ResourceInfo& resource, const std::string& marker) {
  PutBack result;
  bool looked = false;
  // A refusal that the next read judges: a 404 or a 422 of the last write.
  std::optional<Error> refused;
  std::string testedVersion;
  for (int attempt = 0; attempt <= kMaxWriteAttempts; ++attempt) {
    Result<json> live = round.Client().Get(resource.gvr, op.Namespace, op.Name);
    if (!live) {
      if (kube::IsNotFound(live.error())) {
        // Gone after a write was tried: deleted meanwhile.
        result.gone = attempt > 0;
        result.missing = !result.gone;
        return result;
      }
      return std::unexpected(RelinkFailure{Wrapf(live.error(), "failed to read %s", ObjectText(op)),
                                           std::move(result.live), std::move(result.owners)});
    }
    if (refused) {
      // The object is there: a 404 was not about it; a 422 whose object did
      // not change was not a failed test of its version.
      if (!kube::IsInvalid(*refused) || ResourceVersionOf(*live) == testedVersion) {
        return std::unexpected(RelinkFailure{*refused, std::move(*live), std::move(result.owners)});
      }
      refused.reset();
    }
    if (attempt == kMaxWriteAttempts) break;
    result.live = std::move(*live);
    if (!op.Marked) return result;  // nothing awaited
    if (!CarriesMark(result.live, marker)) {
      result.leftAsIs = true;
      return result;
    }
    if (!looked) {
      looked = true;
      const std::string carried = core::StringMember(MemberOf(MemberOf(result.live, "metadata"), "annotations"),
                                                       core::kBackedUpOwnersAnnotation.c_str());
      Result<std::vector<BackedUpOwner>> owners =
          carried.empty() ? Result<std::vector<BackedUpOwner>>(Fail(Errorf("the annotation is missing")))
                          : DecodeOwnersAnnotation(carried);
      if (!owners) {
        return std::unexpected(RelinkFailure{
            Wrapf(owners.error(), "failed to read the backed-up owner references of %s from its annotation %s",
                  ObjectText(op), core::kBackedUpOwnersAnnotation),
            std::move(result.live), {}});
      }
      result.owners = std::move(*owners);
      for (const BackedUpOwner& owner : result.owners) {
        Result<Round::Lookup> found = round.Find(GroupOf(owner.APIVersion), owner.Kind, op.Namespace, owner.Name);
        if (!found) {
          return std::unexpected(RelinkFailure{
              Wrapf(found.error(), "failed to look for the owner %s of %s", OwnerText(owner), ObjectText(op)),
              std::move(result.live), std::move(result.owners)});
        }
        if (!found->notYet.empty()) {
          result.notYet = Sprintf("the owner %s cannot be looked for yet: %s", OwnerText(owner), found->notYet);
          return result;
        }
        if (!found->leftOut.empty()) {
          result.leftOut.push_back(Sprintf("%s: %s", OwnerText(owner), found->leftOut));
        } else if (found->uid.empty()) {
          result.absent.push_back(owner);
        } else {
          BackedUpOwner served = owner;
          served.APIVersion = found->apiVersion;
          result.found.push_back({std::move(served), std::move(found->uid)});
        }
      }
    }
    const json& meta = MemberOf(result.live, "metadata");
    const json refs = JoinOwnerReferences(MemberOf(meta, "ownerReferences"), result.found);
    json ops = json::array();
    if (!refs.empty()) ops.push_back({{"op", "add"}, {"path", "/metadata/ownerReferences"}, {"value", refs}});
    for (json& unmark : Unmarking(result.live)) ops.push_back(std::move(unmark));
    testedVersion = ResourceVersionOf(result.live);
    Result<json> written = round.Client().Patch(resource.gvr, op.Namespace, op.Name, kube::PatchType::kJson,
                                                kube::GuardedJsonPatch(testedVersion, std::move(ops)));
    if (written) {
      result.live = std::move(*written);
      return result;
    }
    if (kube::IsConflict(written.error())) continue;  // changed since it was read (a controller adopted it, say)
    const Error err = Wrapf(written.error(), "failed to put back the owner references of %s", ObjectText(op));
    if (kube::IsNotFound(err) || kube::IsInvalid(err)) {
      refused = err;
      continue;
    }
    return std::unexpected(RelinkFailure{err, std::move(result.live), std::move(result.owners)});
  }
  return std::unexpected(RelinkFailure{
      Errorf("failed to put back the owner references of %s: it changed on each of %d attempts", ObjectText(op),
             kMaxWriteAttempts),
      std::move(result.live), std::move(result.owners)});
}

std::string Describe(const RestoreOperation& op, const PutBack& put) {
  if (put.missing) return Sprintf("%s is not in the cluster: nothing to put back", ObjectText(op));
  if (put.gone) return Sprintf("%s was deleted before its owner references were put back", ObjectText(op));
  if (put.leftAsIs) return Sprintf("%s existed before the restore: left as it is", ObjectText(op));
  std::vector<std::string> found, absent;
  for (const FoundOwner& owner : put.found) found.push_back(OwnerText(owner.Owner));
  for (const BackedUpOwner& owner : put.absent) absent.push_back(OwnerText(owner));
  std::string text = Sprintf("owner references of %s put back: %d of %d", ObjectText(op), found.size(),
                             put.owners.size());
  if (!found.empty()) text += " (" + NameSome(found) + ")";
  if (!absent.empty()) {
    text += "; owners absent from the cluster (not in the backup, or not restored): " + NameSome(absent);
  }
  if (!put.leftOut.empty()) text += "; owners left out: " + NameSome(put.leftOut);
  return text;
}

OperationProgress Failed(Round& round, const RestoreOperation& op, const ResourceInfo& resource,
                         const RelinkFailure& failure) {
  const std::string reason = failure.error.Text();
  round.Logger().Warnf("%s", reason);
  if (op.Kind == OperationKind::kCluster) {
    Unmark(round, resource, op, failure.live);
    return Done("", reason + "; it stays paused");
  }
  // The Clusters the object belongs to learn of it from an annotation of
  // theirs, read by their own checks, maybe in another process.
  const json& meta = MemberOf(failure.live, "metadata");
  const BelongingFacts facts{ClusterLabelOf(meta), HopsOf(failure.owners)};
  const std::set<std::string> clusters =
      ClustersOf(facts, [&](const OwnerHop& hop) { return round.LiveFacts(hop, op.Namespace); });
  std::string text = ObjectText(op) + ": " + reason;
  if (text.size() > kMaxFailureReasonBytes) text = text.substr(0, kMaxFailureReasonBytes) + "...";
  bool recorded = true;
  bool retry = false;  // a Cluster not told for a reason that may pass
  Result<Resolved> clusterResource = round.Resolve("cluster.x-k8s.io", "Cluster");
  for (const std::string& cluster : clusters) {
    if (!clusterResource || !clusterResource->resource) {
      // Discovery failed, or left the Cluster's group out for now: try
      // again. A server that serves no Cluster has no Cluster to wait.
      recorded = false;
      retry = !clusterResource || !clusterResource->unavailable.empty();
      break;
    }
    Result<json> written = round.Client().Patch(clusterResource->resource->gvr, op.Namespace, cluster,
                                                kube::PatchType::kMerge, FailureRecord(op, text));
    if (!written && !kube::IsNotFound(written.error())) {
      round.Logger().Warnf("failed to tell the Cluster %s/%s that %s failed: %s", op.Namespace, cluster,
                           ObjectText(op), written.error().Text());
      recorded = false;
      retry = retry || !RefusesForGood(written.error());
    }
  }
  // While a Cluster was not told, the mark keeps it waiting for the object.
  // A Cluster that refuses the write for good fails its own check (it finds
  // itself not writable); one that may take it later is told in the next
  // round, which tries the object again first.
  if (recorded) Unmark(round, resource, op, failure.live);
  if (retry) return Waiting(Sprintf("%s waits to tell its Cluster that it failed: %s", ObjectText(op), reason));
  return Done("", reason);
}

}  // namespace cbp::restore
