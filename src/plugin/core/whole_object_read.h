// The generic read of the collector's steps: the whole object that a listed
// record names, fetched in the record's version and decoded into the few
// members a step reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "kube/api_client.h"
#include "kube/record_store.h"
#include "plugin/core/discoverer.h"
#include "util/cancellation.h"
#include "util/error.h"
#include "util/format.h"

namespace cbp::core {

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

// The string member `key` of `object`; empty when absent or not a string.
inline std::string StringMember(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The objects of one resource in one namespace as one list read them,
// each decoded, by name: the decoded value, or the error its decoder met.
template <typename T>
struct DecodedList {
  bool listed = false;  // false: the list failed, and is not read again
  std::unordered_map<std::string, Result<T>> byName;
};

// The members of an object the steps' decoders read, besides its name.
inline constexpr std::string_view kSpecOnly[] = {"spec"};

// A step that reads many objects of one resource: the name under which
// their decoded values are kept for the backup, and how many objects of
// the resource the listing found in the namespace the step reads in. A
// list reads only the spec of each object: the decoders read nothing else.
struct ReadTogether {
  std::string_view name;
  std::size_t objects = 0;
};

// Fetches the whole object `record` names (from the resource
// Discoverer::ResourceOf gives) and decodes it with `decode`.
//
// With `together`, once the objects of the record's resource read one by
// one for the backup outnumber the pages of their list
// (Discoverer::ListPaysOff), the whole resource in the record's namespace
// is listed instead, decoded as the pages arrive, and only the decoded
// values are kept for the backup's later calls. An object the list does
// not hold (made after it), and every object when the list fails, is read
// by itself as before, so errors read the same either way.
template <typename Decode>
auto getResourceByMetadata(Discoverer& discoverer, const kube::ObjectRecord& record, Decode decode,
                           std::optional<ReadTogether> together = std::nullopt)
    -> decltype(decode(nlohmann::json())) {
  using Decoded = decltype(decode(nlohmann::json()));
  using Listed = DecodedList<typename Decoded::value_type>;
  Result<kube::GroupVersionResource> resource = discoverer.ResourceOf(record);
  if (!resource) {
    return Fail(Wrapf(resource.error(), "failed to get %s %s/%s", record.Kind, record.Namespace,
                      record.Name));
  }
  const kube::GroupVersionResource& gvr = *resource;
  const std::string ns(record.Namespace);
  auto converted = [&](const Decoded& typed) -> Decoded {
    if (!typed) {
      return Fail(Wrapf(typed.error(), "failed to convert %s %s/%s", record.Kind, record.Namespace,
                        record.Name));
    }
    return typed;
  };
  if (together && discoverer.ListPaysOff(gvr, ns, together->objects)) {
    Result<std::shared_ptr<const Listed>> all = discoverer.Shared<Listed>(
        Sprintf("decoded|%s|%s|%s", together->name, gvr.String(), ns), [&]() -> Result<Listed> {
          Listed kept;
          Status ok = discoverer.ForEachObject(gvr, ns, kSpecOnly, [&](const nlohmann::json& object) {
            const auto meta = object.find("metadata");
            if (meta == object.end() || !meta->is_object()) return;
            const auto name = meta->find("name");
            if (name == meta->end() || !name->is_string()) return;
            kept.byName.insert_or_assign(name->get<std::string>(), decode(object));
          }, [&] { kept.byName.clear(); });
          // A caller that gave up leaves the list to the next call.
          if (!ok && CancellationScope::Cancelled()) return Fail(ok.error());
          kept.listed = static_cast<bool>(ok);
          if (!kept.listed) kept.byName.clear();
          return kept;
        });
    if (all && (*all)->listed) {
      if (const auto found = (*all)->byName.find(std::string(record.Name));
          found != (*all)->byName.end()) {
        return converted(found->second);
      }
    }
  }
  Result<std::shared_ptr<const nlohmann::json>> object =
      discoverer.Get(gvr, ns, std::string(record.Name));
  if (!object) {
    return Fail(Wrapf(object.error(), "failed to get %s %s/%s", record.Kind, record.Namespace,
                      record.Name));
  }
  return converted(decode(**object));
}

}  // namespace cbp::core
