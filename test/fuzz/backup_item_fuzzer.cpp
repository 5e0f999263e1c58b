// The item and backup record a backup server hands to the backup action's
// Execute, as far as the action gets without an API server: both decoded as
// the service decodes them, the stored copy made (pruned to the Cluster
// schema, paused, annotated), the Cluster's name and namespace read from it,
// the backup's namespace read, and the stored copy encoded for the reply.
//
// Input: the item's JSON text, then optionally a NUL byte and the backup
// record's JSON text (none: a null record).
//
// Checked beyond "no crash": the stored copy is a fixed point (storing it
// again changes nothing, so it fits the schema it was pruned to), and the
// reply's text decodes to the stored copy.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "plugin/backup/additional_resources.h"
#include "plugin/backup/backup_cluster_action.h"
#include "plugin/core/cluster_ref.h"
#include "plugin/framework/item_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using cbp::fuzz::Broken;
  const auto docs = cbp::fuzz::SplitDocuments(data, size);
  const std::string_view backupText = docs.size() > 1 ? docs[1] : "null";

  if (auto backup = cbp::DecodeBackup(backupText)) {
    (void)cbp::backup::BackupNamespace(*backup);
  }
  auto item = cbp::DecodeItem(docs[0]);
  if (!item) return 0;
  auto stored = cbp::backup::BackupClusterAction::StoredCopy(*item);
  if (!stored) return 0;
  (void)cbp::core::ClusterRef::From(*stored);

  auto again = cbp::backup::BackupClusterAction::StoredCopy(*stored);
  if (!again) Broken("the stored copy cannot be stored again");
  if (*again != *stored) Broken("storing the stored copy again changes it");

  auto reply = cbp::EncodeItem(*stored);
  if (!reply) Broken("the stored copy cannot be encoded");
  auto decoded = cbp::DecodeItem(*reply);
  if (!decoded) Broken("the encoded stored copy does not decode");
  if (*decoded != *stored) Broken("the encoded stored copy decodes to something else");
  return 0;
}
