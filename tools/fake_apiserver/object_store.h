// The served objects: loaded from fixture files, validated against the
// resource table, serialised once per write, and indexed per resource in
// (namespace, name) order so any page costs O(log n + page). Writes replace
// whole stored objects; the store itself does no locking (the server holds
// a reader/writer lock around it).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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
  std::string uid;       // metadata.uid
  std::string resourceVersion;         // metadata.resourceVersion
  std::vector<std::string> ownerUIDs;  // the uids of metadata.ownerReferences, in order
};

// The version a stored object's `tail` is written in: the one it was
// loaded or last written in, for the objects whose shape differs between
// versions; "" when every version has the same shape.
std::string_view TailVersion(const StoredObject& o);

// The object (without apiVersion and kind) in the shape of `version`.
nlohmann::ordered_json ObjectInVersion(const StoredObject& o, std::string_view version);

// Validates `obj` (apiVersion and kind removed or not) as an object of
// resource `id` written in `version`: a non-empty name without '/', a
// namespace exactly when the resource is namespaced, string labels and
// string uid/resourceVersion/creationTimestamp. Fills a missing uid
// (derived from the object's key), resourceVersion ("1") and
// creationTimestamp, and serialises it. `where` starts every error text.
Result<StoredObject> MakeStoredObject(const ResourceTable& table, int id, std::string_view version,
                                      nlohmann::ordered_json obj, const std::string& where);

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

  // The store's resource version: after loading, the largest numeric object
  // resource version (at least 1); every write takes the next number.
  std::int64_t ResourceVersion() const { return resourceVersion_; }

  // The resource version the store had when it was loaded: continue tokens
  // older than it were not made by this store.
  std::int64_t LoadedResourceVersion() const { return loadedResourceVersion_; }

  // The next resource version, which becomes the store's: one global
  // counter for every write, as a real server has.
  std::int64_t NextResourceVersion() { return ++resourceVersion_; }

  // Adds `o` to resource `id`; false (and nothing changes) when an object
  // with its namespace and name is there already.
  bool Insert(int id, StoredObject o);

  // Replaces the object of resource `id` with the namespace and name of
  // `o`; false when there is none.
  bool Replace(int id, StoredObject o);

  // Removes the object `ns`/`name` of resource `id`; false when absent.
  bool Erase(int id, std::string_view ns, std::string_view name);

  // Removes every object of resource `id`; returns how many there were.
  std::size_t EraseAll(int id);

  // Whether some object of any resource has metadata.uid `uid`.
  bool HasUID(std::string_view uid) const;

  // Objects stored, over all resources.
  std::size_t Size() const;

 private:
  std::vector<std::vector<StoredObject>> byResource_;  // indexed by resource id
  std::int64_t resourceVersion_ = 1;
  std::int64_t loadedResourceVersion_ = 1;
  std::unordered_map<std::string, int> uids_;  // uid -> how many objects carry it
};

// `paths` with each directory replaced by its *.yaml, *.yml and *.json
// files (not recursive) in name order; other paths are kept as they are.
Result<std::vector<std::string>> ExpandObjectPaths(const std::vector<std::string>& paths);

// Orders objects by namespace, then name.
bool ObjectKeyLess(const StoredObject& o, std::string_view ns, std::string_view name);

}  // namespace cbp::fake
