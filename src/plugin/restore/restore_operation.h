// The operations the restore action starts, and their IDs. The host keeps
// the ID and hands it back to Progress and Cancel, maybe in another process:
// the ID itself carries all an operation needs besides the target cluster.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plugin/restore/owner_links.h"
#include "util/error.h"

namespace cbp::restore {

// What an operation does once every item of the restore exists.
enum class OperationKind {
  kOwnerReferences,  // puts the object's owner references back
  kCluster,          // the same for a Cluster, then checks it and resumes it on request
};

// One operation: its object in the target cluster (namespace after the
// restore's namespace mapping) and the owners its backed-up copy named.
struct RestoreOperation {
  OperationKind Kind = OperationKind::kOwnerReferences;
  std::string APIVersion, ObjectKind, Namespace, Name;
  std::vector<BackedUpOwner> Owners;
  // The value of the awaiting label the object was created with (see
  // kAwaitingOwnersLabel); empty when it got none.
  std::string Marker;
  bool operator==(const RestoreOperation&) const = default;
};

// "Kind namespace/name" of the operation's object.
std::string ObjectText(const RestoreOperation& op);

// The operation's ID: a fixed prefix and its members as URL-safe base64 of
// a small JSON document.
std::string EncodeOperationID(const RestoreOperation& op);

// The operation an ID names; an ID this action did not make fails with
// "operation ID %q was not made by this plugin: <why>".
Result<RestoreOperation> DecodeOperationID(std::string_view id);

}  // namespace cbp::restore
