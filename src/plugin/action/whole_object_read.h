// The generic read of the collector's steps: the whole object that a listed
// record names, fetched in the record's version and decoded into the few
// members a step reads.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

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

// The objects of one resource in one namespace, each decoded, by name: the
// decoded value, or the error its decoder met.
template <typename T>
using DecodedByName = std::unordered_map<std::string, Result<T>>;

// Fetches the whole object `record` names and decodes it with `decode`.
//
// With `sharedAs` (a name for what `decode` reads), a call that follows
// another of its backup reads every object of the record's resource in the
// record's namespace at once instead, decoded as the pages arrive, and
// keeps only the decoded values for the backup's later calls: a backup of
// many Clusters needs nearly all of them, and one list costs less than a
// read each. An object the list does not hold (made after it), and every
// object when the list fails, is read by itself as without it, so errors
// read the same either way.
template <typename Decode>
auto getResourceByMetadata(Discoverer& discoverer, const kube::ObjectRecord& record, Decode decode,
                           std::string_view sharedAs = {})
    -> decltype(decode(nlohmann::json())) {
  using Decoded = decltype(decode(nlohmann::json()));
  using Value = typename Decoded::value_type;
  kube::GroupVersion gv;
  if (auto parsed = kube::ParseGroupVersion(record.APIVersion)) gv = std::move(*parsed);
  const kube::GroupVersionResource gvr = KindToResource(gv.Group, gv.Version, record.Kind);
  auto converted = [&](const Decoded& typed) -> Decoded {
    if (!typed) {
      return Fail(Wrapf(typed.error(), "failed to convert %s %s/%s", record.Kind, record.Namespace,
                        record.Name));
    }
    return typed;
  };
  if (!sharedAs.empty() && discoverer.FollowsAnotherCall()) {
    Result<std::shared_ptr<const DecodedByName<Value>>> all =
        discoverer.ListWhole<DecodedByName<Value>>(
            std::string(sharedAs), gvr, std::string(record.Namespace),
            [&decode](DecodedByName<Value>& kept, const nlohmann::json& object) {
              const auto meta = object.find("metadata");
              if (meta == object.end() || !meta->is_object()) return;
              const auto name = meta->find("name");
              if (name == meta->end() || !name->is_string()) return;
              kept.insert_or_assign(name->get<std::string>(), decode(object));
            });
    if (all) {
      if (const auto found = (*all)->find(std::string(record.Name)); found != (*all)->end()) {
        return converted(found->second);
      }
    }
  }
  Result<std::shared_ptr<const nlohmann::json>> object =
      discoverer.Get(gvr, std::string(record.Namespace), std::string(record.Name));
  if (!object) {
    return Fail(Wrapf(object.error(), "failed to get %s %s/%s", record.Kind, record.Namespace,
                      record.Name));
  }
  return converted(decode(**object));
}

}  // namespace cbp::action
