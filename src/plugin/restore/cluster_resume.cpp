/*
 * Ends the operation of a checked Cluster with one merge patch at most. The round's restore
 * configuration decides whether anything is written, and the paused-before annotation of the
 * last-read object decides what the patch removes. Every path returns through Done, so a failed
 * read of the configuration or a failed patch ends the operation too, with an error text.
 */
#include "plugin/restore/cluster_resume.h"

#include "kube/json_patch.h"
#include "plugin/core/constants.h"
#include "plugin/core/whole_object_read.h"
#include "plugin/restore/operation_outcome.h"
#include "plugin/restore/restore_record.h"
#include "util/format.h"

namespace cbp::restore {

using nlohmann::json;

OperationProgress ResumeCluster(Round& round, const RestoreOperation& op, const ResourceInfo& resource,
                                const json& cluster, const json& restore, const std::string& unchecked) {
  const FieldLogger& log = round.Logger();
  Result<bool> resume = round.ResumeAfterRestore(core::StringMember(MemberOf(restore, "metadata"), "namespace"));
  if (!resume) return Done("", Wrapf(resume.error(), "failed to read the restore configuration").Text());
  if (!*resume) {
    const std::string text = Sprintf("%s checked: every object it needs is back; it stays paused "
                                     "(resuming after restore is off)%s", ObjectText(op), unchecked);
    log.Infof("%s", text);
    return Done(text);
  }
  const json& annotations = MemberOf(MemberOf(cluster, "metadata"), "annotations");
  // Only the exact value "true" counts; without the annotation the Cluster is treated as running
  // before the backup.
  const bool pausedBefore = core::StringMember(annotations, core::kPausedBeforeBackupAnnotation.c_str()) == "true";
  // In a merge patch null deletes a key, and deleting one that is absent is no error.
  json patch = {{"metadata", {{"annotations", {{core::kMustIncludeAdditionalItemsAnnotation, nullptr}}}}}};
  if (pausedBefore) {
    // spec is left out of the patch here, so the pause itself is untouched.
    patch["metadata"]["annotations"][core::kPausedBeforeBackupAnnotation] = nullptr;
  } else {
    patch["spec"] = {{"paused", nullptr}};
  }
  Result<json> resumed =
      round.Client().Patch(resource.gvr, op.Namespace, op.Name, kube::PatchType::kMerge, patch.dump());
  if (!resumed) {
    const Error err = Wrapf(resumed.error(), "failed to resume %s", ObjectText(op));
    log.Warnf("%s", err.Text());
    return Done("", err.Text());
  }
  const std::string text =
      pausedBefore ? Sprintf("%s checked; it stays paused, as it was paused before the backup%s", ObjectText(op), unchecked)
                   : Sprintf("%s checked and resumed%s", ObjectText(op), unchecked);
  log.Infof("%s", text);
  return Done(text);
}

}  // namespace cbp::restore
