// The operations the restore action starts, and their IDs. The host keeps
// the ID, prints it when a restore is described, and hands it back to
// Progress and Cancel, maybe in another process. The ID names the object
// only; the owners its backed-up copy named travel on the restored object
// itself (see owner_links.h), so that an ID stays short whatever the
// number of owners.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace cbp::restore {

// What an operation does once every item of the restore exists.
enum class OperationKind {
  kOwnerReferences,  // puts the object's owner references back
  kCluster,          // the same for a Cluster, then checks it and resumes it on request
};

// The longest ID this action makes or accepts.
inline constexpr std::size_t kMaxOperationIDBytes = 1024;

// One operation: its object in the target cluster (namespace after the
// restore's namespace mapping), and whether the object was created marked
// as awaiting its owners (the mark's value names the restore).
struct RestoreOperation {
  OperationKind Kind = OperationKind::kOwnerReferences;
  std::string Group, ObjectKind, Namespace, Name;
  bool Marked = false;
  bool operator==(const RestoreOperation&) const = default;
};

// "Kind namespace/name" of the operation's object.
std::string ObjectText(const RestoreOperation& op);

// The operation's ID: a fixed prefix, then the kind of operation, the mark
// and the object's group, kind, namespace and name, separated by ":" and
// percent-encoded, so that it reads as what it names. Fails when the
// object's names are too long for kMaxOperationIDBytes (no object that a
// server accepts has such names).
Result<std::string> EncodeOperationID(const RestoreOperation& op);

// The operation an ID names; an ID this action did not make fails with
// "operation ID %q was not made by this plugin: <why>".
Result<RestoreOperation> DecodeOperationID(std::string_view id);

}  // namespace cbp::restore
