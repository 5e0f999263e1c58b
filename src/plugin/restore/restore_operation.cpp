#include "plugin/restore/restore_operation.h"

#include <nlohmann/json.hpp>

#include "util/base64.h"

namespace cbp::restore {
namespace {

using nlohmann::json;

constexpr std::string_view kPrefix = "cluster-backup-plugin/restore/v1:";
// IDs longer than this are not ours (an object names few owners).
constexpr std::size_t kMaxIDBytes = 64 * 1024;

const Base64Options kIDEncoding{Base64Alphabet::kUrlSafe, Base64Padding::kWithout};

std::string KindName(OperationKind kind) {
  return kind == OperationKind::kCluster ? "cluster" : "owner-references";
}

}  // namespace

std::string ObjectText(const RestoreOperation& op) {
  return op.ObjectKind + " " + (op.Namespace.empty() ? op.Name : op.Namespace + "/" + op.Name);
}

std::string EncodeOperationID(const RestoreOperation& op) {
  json owners = json::array();
  for (const BackedUpOwner& owner : op.Owners) {
    owners.push_back({owner.APIVersion, owner.Kind, owner.Name, owner.Controller,
                      owner.BlockOwnerDeletion});
  }
  const json doc = {{"op", KindName(op.Kind)},     {"apiVersion", op.APIVersion},
                    {"kind", op.ObjectKind},       {"namespace", op.Namespace},
                    {"name", op.Name},             {"owners", std::move(owners)},
                    {"marker", op.Marker}};
  return std::string(kPrefix) + EncodeBase64(doc.dump(), kIDEncoding);
}

Result<RestoreOperation> DecodeOperationID(std::string_view id) {
  auto refuse = [&](std::string_view why) {
    return Fail(Errorf("operation ID %q was not made by this plugin: %s",
                       id.substr(0, std::min<std::size_t>(id.size(), 256)), why));
  };
  if (id.size() > kMaxIDBytes) return refuse("it is too long");
  if (!id.starts_with(kPrefix)) return refuse("unknown prefix");
  Result<std::string> text = DecodeBase64(id.substr(kPrefix.size()), kIDEncoding);
  if (!text) return refuse(text.error().Text());
  const json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return refuse("not a JSON object");
  RestoreOperation op;
  auto text_of = [&](const char* key, std::string& out) {
    const auto found = doc.find(key);
    if (found == doc.end() || !found->is_string()) return false;
    out = found->get<std::string>();
    return true;
  };
  std::string kind;
  if (!text_of("op", kind) || !text_of("apiVersion", op.APIVersion) ||
      !text_of("kind", op.ObjectKind) || !text_of("namespace", op.Namespace) ||
      !text_of("name", op.Name) || !text_of("marker", op.Marker)) {
    return refuse("a member is missing or not a text");
  }
  if (kind == KindName(OperationKind::kCluster)) {
    op.Kind = OperationKind::kCluster;
  } else if (kind != KindName(OperationKind::kOwnerReferences)) {
    return refuse("unknown operation");
  }
  if (op.Name.empty() || op.ObjectKind.empty() || op.APIVersion.empty()) return refuse("no object");
  const auto owners = doc.find("owners");
  if (owners == doc.end() || !owners->is_array()) return refuse("no owner list");
  for (const json& owner : *owners) {
    if (!owner.is_array() || owner.size() != 5 || !owner[0].is_string() || !owner[1].is_string() ||
        !owner[2].is_string() || !owner[3].is_boolean() || !owner[4].is_boolean()) {
      return refuse("an owner is malformed");
    }
    op.Owners.push_back({owner[0].get<std::string>(), owner[1].get<std::string>(),
                         owner[2].get<std::string>(), owner[3].get<bool>(), owner[4].get<bool>()});
  }
  return op;
}

}  // namespace cbp::restore
