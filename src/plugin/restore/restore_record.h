// What the Restore record decides for the restore action's calls: the mark
// its objects carry while they await their owners, the key under which its
// calls share their reads, and where it puts each namespace.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace cbp::restore {

// Member `key` of `object`; null when `object` is not an object or lacks it.
const nlohmann::json& MemberOf(const nlohmann::json& object, const char* key);

// The value that marks the objects of this restore as awaiting their
// owners: the record's UID, else its name, when a label value can be
// either; else "restore".
std::string MarkerOf(const nlohmann::json& restore);

// The key under which the calls of one restore share their reads.
std::string RoundKey(const nlohmann::json& restore);

// Where the restore puts objects of namespace `ns` (spec.namespaceMapping).
std::string MapNamespace(const nlohmann::json& restore, const std::string& ns);

}  // namespace cbp::restore
