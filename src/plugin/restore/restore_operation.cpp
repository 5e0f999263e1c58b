/*
 * Turns a restore operation into a text ID and back, so that a process handed only the ID can
 * rebuild the operation. Encoding joins six members with ":" behind a fixed prefix; decoding
 * checks length, prefix, member count and characters before it unescapes anything. Both directions
 * rely on the same words and the same member order, so a change to either has to be made in both
 * functions.
 */
#include "plugin/restore/restore_operation.h"

#include <array>

#include "util/format.h"
#include "util/percent_encoding.h"

namespace cbp::restore {
namespace {

constexpr std::string_view kPrefix = "cluster-backup-plugin/restore/v2:";
// IDs of the earlier form, which carried the owners themselves.
constexpr std::string_view kEarlierPrefix = "cluster-backup-plugin/restore/v1:";

constexpr std::string_view kClusterOp = "cluster";
constexpr std::string_view kOwnersOp = "owner-references";
constexpr std::string_view kMarked = "marked";
constexpr std::string_view kUnmarked = "unmarked";

// The members after the prefix.
constexpr std::size_t kFields = 6;

}  // namespace

std::string ObjectText(const RestoreOperation& op) {
  return op.ObjectKind + " " + (op.Namespace.empty() ? op.Name : op.Namespace + "/" + op.Name);
}

Result<std::string> EncodeOperationID(const RestoreOperation& op) {
  std::string id(kPrefix);
  id += op.Kind == OperationKind::kCluster ? kClusterOp : kOwnersOp;
  id += ':';
  id += op.Marked ? kMarked : kUnmarked;
  // The order must match fields 2 to 5 in DecodeOperationID. An empty group or namespace still
  // adds its ":", which keeps the count at six.
  for (const std::string* part : {&op.Group, &op.ObjectKind, &op.Namespace, &op.Name}) {
    id += ':';
    AppendPercentEncoded(id, *part, UrlPart::kPathSegment);
  }
  if (id.size() > kMaxOperationIDBytes) {
    return Fail(Errorf("the operation ID of %s would be %d bytes, more than %d", ObjectText(op),
                       id.size(), kMaxOperationIDBytes));
  }
  return id;
}

Result<RestoreOperation> DecodeOperationID(std::string_view id) {
  // Quotes at most 256 bytes of the ID, since an ID refused for its length may be of any size.
  auto refuse = [&](std::string_view why) {
    return Fail(Errorf("operation ID %q was not made by this plugin: %s",
                       id.substr(0, std::min<std::size_t>(id.size(), 256)), why));
  };
  if (id.size() > kMaxOperationIDBytes) return refuse("it is too long");
  if (id.starts_with(kEarlierPrefix)) {
    return refuse("it was made by an earlier version of this plugin, whose operations this one does not continue");
  }
  if (!id.starts_with(kPrefix)) return refuse("unknown prefix");
  std::array<std::string_view, kFields> fields;
  std::string_view rest = id.substr(kPrefix.size());
  for (std::size_t k = 0; k < kFields; ++k) {
    const std::size_t colon = rest.find(':');
    // Each member but the last must be followed by a colon. With five members, k = 4 finds none
    // and is refused; with seven, k = 5 still finds one.
    if ((colon == std::string_view::npos) != (k + 1 == kFields)) return refuse("not 6 members");
    fields[k] = rest.substr(0, colon);
    if (colon != std::string_view::npos) rest.remove_prefix(colon + 1);
  }
  RestoreOperation op;
  if (fields[0] == kClusterOp) {
    op.Kind = OperationKind::kCluster;
  } else if (fields[0] != kOwnersOp) {
    return refuse("unknown operation");
  }
  if (fields[1] != kMarked && fields[1] != kUnmarked) return refuse("unknown mark");
  op.Marked = fields[1] == kMarked;
  for (std::size_t k = 2; k < kFields; ++k) {
    for (char c : fields[k]) {
      if (c != '%' && !IsUnreservedUrlChar(c)) return refuse("a member holds a character that is not encoded");
    }
  }
  op.Group = PercentDecode(fields[2]);
  op.ObjectKind = PercentDecode(fields[3]);
  op.Namespace = PercentDecode(fields[4]);
  op.Name = PercentDecode(fields[5]);
  // Group and namespace may be empty, for the core group and for cluster-scoped objects.
  if (op.Name.empty() || op.ObjectKind.empty()) return refuse("no object");
  return op;
}

}  // namespace cbp::restore
