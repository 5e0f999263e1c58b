// The served objects: loaded once from fixture files, validated against the
// resource table, serialised once, and indexed per resource in
// (namespace, name) order so any page costs O(log n + page).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fake_apiserver/label_selector.h"
#include "fake_apiserver/resource_table.h"
#include "util/error.h"

namespace cbp::fake {

// One object, ready to be written into answers.
struct StoredObject {
  std::string ns;    // "" for cluster-scoped objects
  std::string name;
  // The whole object as JSON without its opening brace and without
  // apiVersion and kind: answers prepend {"apiVersion":..,"kind":.., .
  std::string tail;
  // The same object served in another version whose shape differs (a
  // Cluster API Cluster in v1beta1 and v1beta2), as a tail like `tail`.
  std::string otherVersion;
  std::string otherTail;
  std::string meta;      // the object's metadata as JSON
  LabelSet labels;       // sorted by key
  std::int64_t created;  // creationTimestamp in seconds since the epoch; 0 if unknown
};

class ObjectStore {
 public:
  // Loads every object of `files` (YAML streams or JSON; a directory means
  // its *.yaml, *.yml and *.json files in name order; `kind: List` documents
  // contribute their items). Objects without uid, resourceVersion or
  // creationTimestamp get a deterministic uid and fixed values. Fails,
  // naming the file and document, on an unknown apiVersion/kind, a missing
  // name, a namespace that does not fit the resource's scope, non-string
  // labels or a duplicate object. `documents` are JSON texts (an object or
  // a List each) loaded after the files, in order; errors name them
  // "document N" counted from 1.
  static Result<ObjectStore> Load(const ResourceTable& table,
                                  const std::vector<std::string>& files,
                                  const std::vector<std::string>& documents = {});

  // All objects of resource `id`, ordered by namespace then name.
  std::span<const StoredObject> Objects(int id) const;

  // The objects of resource `id` in namespace `ns`, ordered by name.
  std::span<const StoredObject> InNamespace(int id, std::string_view ns) const;

  // The object `ns`/`name` of resource `id`, or nullptr.
  const StoredObject* Find(int id, std::string_view ns, std::string_view name) const;

  // The store's resource version: the largest numeric object resource
  // version, at least 1.
  std::int64_t ResourceVersion() const { return resourceVersion_; }

  // Objects stored, over all resources.
  std::size_t Size() const;

 private:
  std::vector<std::vector<StoredObject>> byResource_;  // indexed by resource id
  std::int64_t resourceVersion_ = 1;
};

// `paths` with each directory replaced by its *.yaml, *.yml and *.json
// files (not recursive) in name order; other paths are kept as they are.
Result<std::vector<std::string>> ExpandObjectPaths(const std::vector<std::string>& paths);

// Orders objects by namespace, then name.
bool ObjectKeyLess(const StoredObject& o, std::string_view ns, std::string_view name);

}  // namespace cbp::fake
