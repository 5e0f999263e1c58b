/*
 * Derives from the Restore record's JSON the mark, the read-sharing key and the namespace mapping.
 * The results depend on the record alone, so a mark set by Execute is recognised by a later
 * Progress or Cancel, even in another process.
 */
#include "plugin/restore/restore_record.h"

#include <cctype>
#include <string_view>

#include "plugin/core/whole_object_read.h"

namespace cbp::restore {

using nlohmann::json;

namespace {

// Whether `text` may be a label value.
bool IsLabelValue(std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  if (!alnum(text.front()) || !alnum(text.back())) return false;
  for (char c : text) {
    if (!alnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

}  // namespace

const json& MemberOf(const json& object, const char* key) {
  // Static, so that the returned reference outlives the call.
  static const json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(key);
  return found != object.end() ? *found : kNull;
}

std::string MarkerOf(const json& restore) {
  const json& meta = MemberOf(restore, "metadata");
  // The UID goes first because a later restore may reuse the name.
  for (const char* key : {"uid", "name"}) {
    if (std::string value = core::StringMember(meta, key); IsLabelValue(value)) return value;
  }
  return "restore";
}

std::string RoundKey(const json& restore) {
  const json& meta = MemberOf(restore, "metadata");
  return core::StringMember(meta, "namespace") + "/" + core::StringMember(meta, "name") + "/" + core::StringMember(meta, "uid");
}

std::string MapNamespace(const json& restore, const std::string& ns) {
  if (ns.empty()) return ns;
  const std::string mapped = core::StringMember(MemberOf(MemberOf(restore, "spec"), "namespaceMapping"), ns.c_str());
  // With a mapping of "a" to "b", "a" gives "b" and "c" stays "c".
  return mapped.empty() ? ns : mapped;
}

}  // namespace cbp::restore
