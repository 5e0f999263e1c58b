// Compact records of object metadata, as metadata-only lists deliver them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cbp::kube {

// Key/value pairs sorted by key, each key once (labels, data).
using StringPairs = std::vector<std::pair<std::string, std::string>>;

// The value stored under `key`, or nullptr when absent. `pairs` must be sorted.
const std::string* FindValue(const StringPairs& pairs, std::string_view key);

// Sorts `pairs` by key; of pairs with equal keys the last one stays.
void NormalizePairs(StringPairs& pairs);

// A reference from an object to its owner, which it names by UID.
struct OwnerReference {
  std::string APIVersion, Kind, Name, UID;
  bool Controller = false;
  bool BlockOwnerDeletion = false;
  bool operator==(const OwnerReference&) const = default;
};

// An object's type and metadata, without spec or status.
struct ObjectMeta {
  std::string APIVersion, Kind;  // set by callers after listing
  std::string Name, Namespace, UID;
  StringPairs Labels;  // annotations are not kept: nothing reads them, and they are large
  std::vector<OwnerReference> OwnerReferences;
  std::string Resource{};  // set by callers: the resource (plural) it was read from, if known
  bool operator==(const ObjectMeta&) const = default;
};

// One page of a metadata-only list.
struct MetadataPage {
  std::vector<ObjectMeta> Items;
  std::string Continue;  // token of the next page; empty on the last page
};

}  // namespace cbp::kube
