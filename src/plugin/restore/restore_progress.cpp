// Progress and Cancel of the restore action: an operation's owner
// references put back, its Cluster checked and resumed, or its marks taken
// off when the host gives up.
#include "plugin/restore/restore_cluster_action.h"

#include "kube/api_client.h"
#include "kube/api_errors.h"
#include "kube/json_patch.h"
#include "plugin/restore/cluster_check.h"
#include "plugin/restore/operation_outcome.h"
#include "plugin/restore/relink.h"
#include "plugin/restore/restore_operation.h"
#include "plugin/restore/restore_record.h"
#include "plugin/restore/restore_round.h"
#include "util/format.h"

namespace cbp::restore {

using nlohmann::json;

// Each call starts again from the ID: it puts the owner references back, then, for a Cluster, goes
// on to the check. Only an ID that does not decode or a client that cannot be made fails the call
// itself; later trouble is reported as the operation's progress.
Result<OperationProgress> RestoreClusterAction::Progress(const std::string& operationID,
                                                         const json& restore) {
  Result<RestoreOperation> op = DecodeOperationID(operationID);
  if (!op) return Fail(op.error());
  const FieldLogger log = logger_.WithFields(
      {{"kind", op->ObjectKind}, {"namespace", op->Namespace}, {"name", op->Name}});
  Result<std::unique_ptr<kube::ApiClient>> client = kube::ApiClient::New(config_);
  if (!client) return Fail(client.error());
  Round round(log, std::shared_ptr<kube::ApiClient>(std::move(*client)), rounds_->Get(RoundKey(restore)), config_);
  const std::string marker = MarkerOf(restore);

  Result<Resolved> resolved = round.Resolve(op->Group, op->ObjectKind);
  // A lookup that failed, or a kind that is unavailable for now, only makes the operation wait. It
  // ends with an error just when the lookup succeeded and gave neither a resource nor a reason.
  if (!resolved) return Waiting(Sprintf("%s waits: %s", ObjectText(*op), resolved.error().Text()));
  if (!resolved->resource) {
    if (!resolved->unavailable.empty()) return Waiting(Sprintf("%s waits: %s", ObjectText(*op), resolved->unavailable));
    return Done("", Sprintf("failed to restore %s: the server serves no kind %s in group %q", ObjectText(*op),
                            op->ObjectKind, op->Group));
  }
  const ResourceInfo resource = *resolved->resource;
  std::expected<PutBack, RelinkFailure> put = PutOwnersBack(round, *op, resource, marker);
  if (!put) return Failed(round, *op, resource, put.error());
  // Has to come before relinked_ is touched: nothing was written this round, so the object still
  // awaits its owners.
  if (!put->notYet.empty()) return Waiting(Sprintf("%s waits: %s", ObjectText(*op), put->notYet));
  for (const BackedUpOwner& owner : put->absent) {
    log.Warnf("the owner %s is absent from the cluster: it was not in the backup, or not restored", OwnerText(owner));
  }
  for (const std::string& owner : put->leftOut) log.Warnf("the owner %s: left out", owner);
  const std::string described = Describe(*op, *put);
  // Recorded before CheckCluster runs, because the round's shared scan may predate the write just
  // made and would still show this object as awaiting.
  if (op->Marked) relinked_.Add(marker, ObjectText(*op));
  // A missing or deleted object ends an owner-reference operation without error, but a Cluster's
  // with one. A Cluster that existed before the restore ends here too, neither checked nor
  // resumed.
  if (op->Kind == OperationKind::kOwnerReferences || put->missing || put->gone || put->leftAsIs) {
    if (op->Kind == OperationKind::kCluster && (put->missing || put->gone)) {
      return Done(described, Sprintf("%s was not restored", ObjectText(*op)));
    }
    log.Infof("%s", described);
    return Done(described);
  }
  return CheckCluster(round, *op, resource, put->live, described, restore, relinked_, writableClusters_);
}

// Clean-up is best effort: once the ID is decoded and a client made, every path returns success,
// and marks that cannot be removed stay on the object.
Status RestoreClusterAction::Cancel(const std::string& operationID, const json& restore) {
  Result<RestoreOperation> op = DecodeOperationID(operationID);
  if (!op) return Fail(op.error());
  const FieldLogger log = logger_.WithFields(
      {{"kind", op->ObjectKind}, {"namespace", op->Namespace}, {"name", op->Name}});
  log.Infof("operation cancelled: no owner reference is written%s",
            op->Kind == OperationKind::kCluster ? ", the cluster stays paused" : "");
  // An unmarked object has nothing to take off. A Cluster goes on even when unmarked, since
  // failures of its objects may be recorded in its annotations.
  if (!op->Marked && op->Kind != OperationKind::kCluster) return {};
  Result<std::unique_ptr<kube::ApiClient>> client = kube::ApiClient::New(config_);
  if (!client) return Fail(client.error());
  Round round(log, std::shared_ptr<kube::ApiClient>(std::move(*client)), rounds_->Get(RoundKey(restore)), config_);
  const std::string marker = MarkerOf(restore);
  Result<Resolved> resolved = round.Resolve(op->Group, op->ObjectKind);
  if (!resolved || !resolved->resource) {
    log.Warnf("the restore's marks stay: %s",
              !resolved ? resolved.error().Text()
                        : Sprintf("the server serves no kind %s in group %q", op->ObjectKind, op->Group));
    return {};
  }
  const ResourceInfo& resource = *resolved->resource;
  // Every attempt reads the object anew and builds the patch from that read, so the removals and
  // the resourceVersion guard describe the same state.
  for (int attempt = 0; attempt < kMaxWriteAttempts; ++attempt) {
    Result<json> live = round.Client().Get(resource.gvr, op->Namespace, op->Name);
    // Any failed read, a deleted object's included, ends the cancel quietly.
    if (!live) return {};
    // The mark and owner list, and on a Cluster the failures recorded on it.
    json ops = CarriesMark(*live, marker) ? Unmarking(*live) : json::array();
    // These go whether or not the mark is there: the mark test above covers only the mark and the
    // owner list.
    for (const auto& [key, why] : RecordedFailures(*live)) {
      ops.push_back({{"op", "remove"}, {"path", AnnotationPointer(key)}});
    }
    if (ops.empty()) return {};
    Result<json> written = round.Client().Patch(resource.gvr, op->Namespace, op->Name, kube::PatchType::kJson,
                                                kube::GuardedJsonPatch(ResourceVersionOf(*live), std::move(ops)));
    if (written) return {};
    // An invalid answer is retried like a conflict, because a JSON patch whose guard no longer
    // matches can be refused as either. Other refusals end the loop at once.
    if (!kube::IsConflict(written.error()) && !kube::IsInvalid(written.error())) {
      log.Warnf("the restore's marks stay: %s", written.error().Text());
      return {};
    }
  }
  return {};
}

}  // namespace cbp::restore
