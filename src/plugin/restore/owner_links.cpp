#include "plugin/restore/owner_links.h"

#include "plugin/action/constants.h"
#include "plugin/action/whole_object_read.h"
#include "util/format.h"

namespace cbp::restore {

using nlohmann::json;

std::string GroupOf(std::string_view apiVersion) {
  const std::size_t slash = apiVersion.find('/');
  return slash == std::string_view::npos ? std::string() : std::string(apiVersion.substr(0, slash));
}

bool IsClusterAPIGroup(std::string_view group) {
  constexpr std::string_view suffix = action::kClusterAPIGroupSuffix;
  return group == suffix ||
         (group.size() > suffix.size() && group.ends_with(suffix) &&
          group[group.size() - suffix.size() - 1] == '.');
}

namespace {

bool FlagMember(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

std::vector<BackedUpOwner> ReadBackedUpOwners(const json& backedUp, std::vector<std::string>& problems) {
  std::vector<BackedUpOwner> owners;
  if (!backedUp.is_object()) return owners;
  const auto meta = backedUp.find("metadata");
  if (meta == backedUp.end() || !meta->is_object()) return owners;
  const auto refs = meta->find("ownerReferences");
  if (refs == meta->end() || refs->is_null()) return owners;
  if (!refs->is_array()) {
    problems.push_back(Sprintf("ownerReferences is not a list but %s", refs->type_name()));
    return owners;
  }
  for (std::size_t k = 0; k < refs->size(); ++k) {
    const json& ref = (*refs)[k];
    if (!ref.is_object()) {
      problems.push_back(Sprintf("owner reference %d is not an object but %s", k, ref.type_name()));
      continue;
    }
    BackedUpOwner owner{action::StringMember(ref, "apiVersion"), action::StringMember(ref, "kind"),
                        action::StringMember(ref, "name"), FlagMember(ref, "controller"),
                        FlagMember(ref, "blockOwnerDeletion")};
    if (owner.APIVersion.empty() || owner.Kind.empty() || owner.Name.empty()) {
      problems.push_back(Sprintf("owner reference %d lacks an API version, a kind or a name", k));
      continue;
    }
    owners.push_back(std::move(owner));
  }
  return owners;
}

bool ConcernsClusterAPI(const json& item, const std::vector<BackedUpOwner>& owners) {
  const std::string apiVersion = action::StringMember(item, "apiVersion");
  if (IsClusterAPIGroup(GroupOf(apiVersion))) return true;
  for (const BackedUpOwner& owner : owners) {
    if (IsClusterAPIGroup(GroupOf(owner.APIVersion))) return true;
  }
  const std::string kind = action::StringMember(item, "kind");
  if (apiVersion == "v1" && (kind == "Secret" || kind == "ConfigMap")) return true;
  const auto meta = item.find("metadata");
  if (meta == item.end() || !meta->is_object()) return false;
  const auto labels = meta->find("labels");
  return labels != meta->end() && labels->is_object() &&
         labels->contains(std::string(action::kClusterNameLabel));
}

nlohmann::json JoinOwnerReferences(const json& live, const std::vector<FoundOwner>& found) {
  json joined = live.is_array() ? live : json::array();
  bool hasController = false;
  std::vector<std::string> uids;
  for (const json& ref : joined) {
    if (!ref.is_object()) continue;
    hasController = hasController || FlagMember(ref, "controller");
    uids.push_back(action::StringMember(ref, "uid"));
  }
  for (const FoundOwner& owner : found) {
    if (std::find(uids.begin(), uids.end(), owner.UID) != uids.end()) continue;
    if (owner.Owner.Controller && hasController) continue;
    json ref = {{"apiVersion", owner.Owner.APIVersion},
                {"kind", owner.Owner.Kind},
                {"name", owner.Owner.Name},
                {"uid", owner.UID}};
    if (owner.Owner.Controller) ref["controller"] = true;
    if (owner.Owner.BlockOwnerDeletion) ref["blockOwnerDeletion"] = true;
    hasController = hasController || owner.Owner.Controller;
    uids.push_back(owner.UID);
    joined.push_back(std::move(ref));
  }
  return joined;
}

std::string OwnerText(const BackedUpOwner& owner) { return owner.Kind + " " + owner.Name; }

}  // namespace cbp::restore
