// The generic read of the collector's steps: the whole object that a listed
// record names, fetched in the record's version and decoded into the few
// members a step reads.
#pragma once

#include <nlohmann/json.hpp>

#include "kube/api_client.h"
#include "kube/record_store.h"
#include "plugin/action/discoverer.h"
#include "plugin/action/resource_rules.h"
#include "util/error.h"
#include "util/format.h"

namespace cbp::action {

// Reads an optional member of a fetched object, checking its JSON type the
// way the typed form would: absent and null are fine, a wrong type is not.
inline Result<const nlohmann::json*> OptionalMember(const nlohmann::json& object, const char* key,
                                                    nlohmann::json::value_t type,
                                                    const std::string& path) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  const bool fits = type == nlohmann::json::value_t::number_integer ? found->is_number_integer()
                                                                    : found->type() == type;
  if (!fits) {
    return Fail(Errorf("cannot decode member %q: expected %s, got %s", path + key,
                       type == nlohmann::json::value_t::string  ? "string"
                       : type == nlohmann::json::value_t::array ? "array"
                                                                : "object",
                       found->type_name()));
  }
  return &*found;
}

inline std::string MemberText(const nlohmann::json* value) {
  return value ? value->get<std::string>() : std::string();
}

// Fetches the whole object `record` names and decodes it with `decode`.
template <typename Decode>
auto getResourceByMetadata(Discoverer& discoverer, const kube::ObjectRecord& record, Decode decode)
    -> decltype(decode(nlohmann::json())) {
  kube::GroupVersion gv;
  if (auto parsed = kube::ParseGroupVersion(record.APIVersion)) gv = std::move(*parsed);
  const kube::GroupVersionResource gvr = KindToResource(gv.Group, gv.Version, record.Kind);
  Result<std::shared_ptr<const nlohmann::json>> object =
      discoverer.Get(gvr, std::string(record.Namespace), std::string(record.Name));
  if (!object) {
    return Fail(Wrapf(object.error(), "failed to get %s %s/%s", record.Kind, record.Namespace,
                      record.Name));
  }
  auto typed = decode(**object);
  if (!typed) {
    return Fail(Wrapf(typed.error(), "failed to convert %s %s/%s", record.Kind, record.Namespace,
                      record.Name));
  }
  return typed;
}

}  // namespace cbp::action
