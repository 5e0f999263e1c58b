// Putting a restored object's owner references back: each owner found in
// the target by group, kind and name, the references written with the
// owners' new UIDs and the restore's mark and owner list taken off, in one
// write guarded by the object's resourceVersion. An object whose
// references cannot be written ends its operation and tells the Clusters
// it belongs to, in an annotation of theirs.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/framework/restore_item_action.h"
#include "plugin/restore/owner_links.h"
#include "plugin/restore/restore_operation.h"
#include "plugin/restore/restore_round.h"
#include "util/error.h"

namespace cbp::restore {

// What putting an object's owner references back came to.
struct PutBack {
  bool missing = false;   // the object does not exist
  bool gone = false;      // it was deleted before its owner references were written
  bool leftAsIs = false;  // it existed before the restore: not ours to change
  std::string notYet;     // an owner cannot be looked for this round: why (nothing written)
  std::vector<BackedUpOwner> owners;  // the backed-up owners it carried
  std::vector<FoundOwner> found;
  std::vector<BackedUpOwner> absent;
  std::vector<std::string> leftOut;   // owners that cannot be one here, with why
  nlohmann::json live;  // the object as written (or read)
};

// Why an object's owner references could not be written, and what is
// known of it then.
struct RelinkFailure {
  Error error;
  nlohmann::json live;                // the object as last read; null when never read
  std::vector<BackedUpOwner> owners;  // its backed-up owners, when they could be read
};

// The merge patch that records on a Cluster that `op`'s object failed, `why`.
std::string FailureRecord(const RestoreOperation& op, const std::string& why);

// Whether a write refused with `err` will be refused again: not allowed
// (403), or not valid (422, an admission's or the schema's refusal).
bool RefusesForGood(const Error& err);

// "/metadata/annotations/<key>": the JSON pointer of an annotation.
std::string AnnotationPointer(std::string_view key);

// Whether `object` carries the restore's awaiting mark `marker`.
bool CarriesMark(const nlohmann::json& object, const std::string& marker);

// The operations that take the restore's mark and owner list off `live`.
nlohmann::json Unmarking(const nlohmann::json& live);

// The object's metadata.resourceVersion ("" when it has none).
std::string ResourceVersionOf(const nlohmann::json& object);

// Writes the owner references of `op`'s object: each owner found in the
// target with its UID as read in this round, the mark and the owner list
// removed with them, in one write guarded by the object's resourceVersion.
// A write the object's change refused (409, or a 422 after which the
// object is found changed) is read again and retried; any other refusal
// fails at once with the server's message.
std::expected<PutBack, RelinkFailure> PutOwnersBack(Round& round, const RestoreOperation& op,
                                                    const ResourceInfo& resource, const std::string& marker);

// What the operation of `op` reports once its owner references are back
// (or there is nothing to put back).
std::string Describe(const RestoreOperation& op, const PutBack& put);

// Ends the operation of an object whose owner references could not be
// written, and tells the Clusters it belongs to.
OperationProgress Failed(Round& round, const RestoreOperation& op, const ResourceInfo& resource,
                         const RelinkFailure& failure);

}  // namespace cbp::restore
