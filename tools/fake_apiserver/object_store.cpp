/*
 * Loads Kubernetes objects from files and in-memory JSON, checks them, and keeps them in one
 * sorted vector per resource type, indexed by the type's position in the resource table. Each
 * object passes through MakeStoredObject, which fills in missing metadata and pre-renders the JSON
 * text, while a loader rejects duplicates and tracks the highest resource version. Lookups are
 * binary searches by namespace and then name, so the mutating methods must keep that order. They
 * also keep a count of objects per uid in step with the vectors.
 */
#include "fake_apiserver/object_store.h"

#include "fake_apiserver/cluster_conversion.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <unordered_map>

#include "fake_apiserver/yaml_json.h"

namespace cbp::fake {
namespace {

using Json = nlohmann::ordered_json;

// Values given to objects that do not carry their own.
constexpr std::string_view kDefaultResourceVersion = "1";
constexpr std::string_view kDefaultCreationTimestamp = "2024-01-01T00:00:00Z";

// A name-based (version 5 layout) UUID from SHA-1 of `text`, so the same
// object always gets the same uid.
std::string DeterministicUid(std::string_view text) {
  // SHA-1 yields 20 bytes, of which the first 16 are used.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  // Sets the version and variant bits of the UUID. The high half of byte 6 becomes 5, and the top
  // two bits of byte 8 become 10, so 0xFF there turns into 0xBF.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping of digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Seconds since the epoch of an RFC 3339 UTC time ("2024-01-01T00:00:00Z",
// fractions allowed); 0 when the text is not one.
std::int64_t ParseTimestamp(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return 0;
  if (*end == '.') {
    ++end;
    while (*end >= '0' && *end <= '9') ++end;
  }
  // Only a final 'Z' is accepted, so a time with a numeric offset such as "+00:00" gives 0.
  // Fractions were skipped above and do not round the result.
  if (*end != 'Z' || end[1] != '\0') return 0;
  // timegm reads the fields as UTC; mktime would apply the machine's time zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

const Json* Member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Json* MutableMember(Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

// Checks one object and builds its stored form. `id` must be a valid index into the table's types,
// and `where` prefixes each error. Scope is enforced both ways: a namespaced kind needs a
// namespace, a cluster-scoped one must not have a non-empty one.
Result<StoredObject> MakeStoredObject(const ResourceTable& table, int id, std::string_view version,
                                      Json obj, const std::string& where) {
  if (!obj.is_object()) return Fail(Errorf("%s: an object must be a mapping", where));
  const ResourceType& type = table.Types()[id];
  const std::string& group = type.group;
  const std::string& k = type.kind;

  Json* meta = MutableMember(obj, "metadata");
  if (!meta || !meta->is_object()) return Fail(Errorf("%s: metadata must be a mapping", where));
  const Json* name = Member(*meta, "name");
  if (!name || !name->is_string() || name->get<std::string>().empty()) {
    return Fail(Errorf("%s: metadata.name must be a non-empty string", where));
  }
  StoredObject so;
  so.name = name->get<std::string>();
  if (const Json* ns = Member(*meta, "namespace")) {
    if (!ns->is_string()) return Fail(Errorf("%s: metadata.namespace must be a string", where));
    so.ns = ns->get<std::string>();
  }
  // The loader joins id, namespace and name with '/' to spot duplicates, so a slash in either
  // would make that key ambiguous.
  if (so.name.find('/') != std::string::npos || so.ns.find('/') != std::string::npos) {
    return Fail(Errorf("%s: names and namespaces cannot contain '/'", where));
  }
  if (type.namespaced && so.ns.empty()) {
    return Fail(Errorf("%s: %s %q is namespaced but has no metadata.namespace", where, k,
                       so.name));
  }
  if (!type.namespaced && !so.ns.empty()) {
    return Fail(Errorf("%s: %s %q is cluster-scoped but has metadata.namespace %q", where, k,
                       so.name, so.ns));
  }
  if (const Json* labels = Member(*meta, "labels")) {
    if (!labels->is_object() && !labels->is_null()) {
      return Fail(Errorf("%s: metadata.labels must be a mapping", where));
    }
    if (labels->is_object()) {
      for (const auto& [lk, lv] : labels->items()) {
        if (!lv.is_string()) {
          return Fail(Errorf("%s: label %q must have a string value", where, lk));
        }
        so.labels.emplace_back(lk, lv.get<std::string>());
      }
    }
  }
  // ordered_json keeps the order of the input, but LabelSelector::Matches needs labels sorted by
  // key.
  std::sort(so.labels.begin(), so.labels.end());

  // Types are checked before defaults are added, so a field that is present but null is an error
  // and is not replaced by a default.
  for (const char* field : {"uid", "resourceVersion", "creationTimestamp"}) {
    if (const Json* v = Member(*meta, field); v && !v->is_string()) {
      return Fail(Errorf("%s: metadata.%s must be a string", where, field));
    }
  }
  // The uid is built from group, kind, namespace and name. The version is left out, so the same
  // object written in another version of its group gets the same uid.
  if (!Member(*meta, "uid")) {
    (*meta)["uid"] = DeterministicUid(Sprintf("%s/%s/%s/%s", group, k, so.ns, so.name));
  }
  if (!Member(*meta, "resourceVersion")) (*meta)["resourceVersion"] = kDefaultResourceVersion;
  if (!Member(*meta, "creationTimestamp")) {
    (*meta)["creationTimestamp"] = kDefaultCreationTimestamp;
  }
  // The members are looked up afresh because adding to an ordered_json object can move its
  // elements and leave earlier pointers such as `name` dangling.
  so.created = ParseTimestamp(Member(*meta, "creationTimestamp")->get<std::string>());
  so.uid = Member(*meta, "uid")->get<std::string>();
  so.resourceVersion = Member(*meta, "resourceVersion")->get<std::string>();
  // Owner references are read leniently: entries that are not mappings or lack a string uid are
  // skipped without an error.
  if (const Json* owners = Member(*meta, "ownerReferences"); owners && owners->is_array()) {
    for (const Json& ref : *owners) {
      if (!ref.is_object()) continue;
      const Json* uid = Member(ref, "uid");
      if (uid && uid->is_string()) so.ownerUIDs.push_back(uid->get<std::string>());
    }
  }

  try {
    // Must come before the erasures: ordered_json stores members in a vector, so removing one
    // shifts the others and `meta` would no longer point at the metadata.
    so.meta = meta->dump();
    obj.erase("apiVersion");
    obj.erase("kind");
    if (group == kClusterGroup && k == kClusterKind) {
      so.otherVersion = OtherClusterVersion(version);
      // The second rendering is kept only when the table maps the other version to this same id;
      // otherwise otherVersion is cleared to mark that there is just one.
      if (!so.otherVersion.empty() && table.FindKind(group, so.otherVersion, k) == id) {
        so.otherTail = ConvertCluster(obj, version, so.otherVersion).dump().substr(1);
      } else {
        so.otherVersion.clear();
      }
    }
    std::string whole = obj.dump();
    // Drops the opening brace, so that a writer can put apiVersion and kind in front of the rest.
    // With only metadata left, {"metadata":{}} becomes "metadata":{}} and needs a leading brace to
    // parse again.
    so.tail = whole.substr(1);
  } catch (const Json::type_error&) {
    // dump() throws type_error when a string holds invalid UTF-8.
    return Fail(Errorf("%s: text is not valid UTF-8", where));
  }
  return so;
}

// Replaces each directory by its .yaml, .yml and .json files, without descending into
// subdirectories. A path that is not a directory is passed on unchanged, even if it does not
// exist.
Result<std::vector<std::string>> ExpandObjectPaths(const std::vector<std::string>& paths) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  for (const std::string& p : paths) {
    std::error_code ec;
    if (!fs::is_directory(p, ec)) {
      files.push_back(p);
      continue;
    }
    std::vector<std::string> inDir;
    for (const auto& entry : fs::directory_iterator(p, ec)) {
      const std::string ext = entry.path().extension().string();
      if ((ext == ".yaml" || ext == ".yml" || ext == ".json") && !entry.is_directory()) {
        inDir.push_back(entry.path().string());
      }
    }
    if (ec) return Fail(Errorf("cannot list directory %q: %s", p, ec.message()));
    // Directory iteration has no defined order; sorting makes load order, and so which of two
    // duplicates is reported, repeatable. The order of the given paths is kept.
    std::sort(inDir.begin(), inDir.end());
    files.insert(files.end(), inDir.begin(), inDir.end());
  }
  return files;
}

namespace {

// Collects objects from all sources before the store is built, so duplicates are found across
// files and documents alike. After a failure it may hold part of the input.
class Loader {
 public:
  explicit Loader(const ResourceTable& table)
      : table_(table), objects_(table.Types().size()) {}

  Status LoadFile(const std::string& file) {
    return ReadDocuments(file, [&](Json&& doc, int index) -> Status {
      return AddDocument(std::move(doc), Sprintf("%s: document %d", file, index));
    });
  }

  // One JSON text given in memory; `where` names it in errors.
  Status LoadText(const std::string& text, const std::string& where) {
    Json doc;
    try {
      doc = Json::parse(text);
    } catch (const Json::parse_error& e) {
      return Fail(Errorf("%s: not valid JSON near byte %d", where,
                         static_cast<long long>(e.byte)));
    }
    return AddDocument(std::move(doc), where);
  }

  // Moves the vectors out, so it is meant to be called once, after the last load.
  std::vector<std::vector<StoredObject>> TakeObjects() { return std::move(objects_); }
  std::int64_t MaxResourceVersion() const { return maxRv_; }

 private:
  // An object, or every item of a `kind: List`.
  Status AddDocument(Json&& doc, const std::string& where) {
    // A List is unpacked whatever its apiVersion; its items need their own apiVersion and kind.
    // Items are numbered from 0 in errors. A List inside a List is not unpacked but handled as an
    // ordinary object.
    if (doc.is_object() && doc.value("kind", Json()) == "List" && doc.contains("items")) {
      Json& items = doc["items"];
      if (!items.is_array()) return Fail(Errorf("%s: items of a List must be a list", where));
      for (std::size_t k = 0; k < items.size(); ++k) {
        auto ok = Add(std::move(items[k]), Sprintf("%s, item %d", where, static_cast<int>(k)));
        if (!ok) return ok;
      }
      return {};
    }
    return Add(std::move(doc), where);
  }

  Status Add(Json obj, const std::string& where) {
    if (!obj.is_object()) return Fail(Errorf("%s: an object must be a mapping", where));
    const Json* apiVersion = Member(obj, "apiVersion");
    const Json* kind = Member(obj, "kind");
    if (!apiVersion || !apiVersion->is_string() || !kind || !kind->is_string()) {
      return Fail(Errorf("%s: apiVersion and kind must be strings", where));
    }
    // Copied out because obj is moved away below, while the kind is still needed for the duplicate
    // message.
    const std::string av = apiVersion->get<std::string>();
    const std::string k = kind->get<std::string>();
    // "apps/v1" splits into group "apps" and version "v1"; a plain "v1" has the empty group.
    const std::size_t slash = av.find('/');
    const std::string group = slash == std::string::npos ? "" : av.substr(0, slash);
    const std::string version = slash == std::string::npos ? av : av.substr(slash + 1);
    const int id = table_.FindKind(group, version, k);
    if (id < 0) {
      return Fail(Errorf("%s: apiVersion %q kind %q is not served (not in the resource table)",
                         where, av, k));
    }
    auto so = MakeStoredObject(table_, id, version, std::move(obj), where);
    if (!so) return Fail(so.error());
    const std::string key = Sprintf("%d/%s/%s", id, so->ns, so->name);
    // The key uses the table id, not the version, so one object given in two versions that share
    // an id counts as a duplicate.
    if (auto [it, inserted] = seen_.emplace(key, where); !inserted) {
      return Fail(Errorf("%s: %s %s/%s is already defined at %s", where, k, so->ns, so->name,
                         it->second));
    }
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(so->resourceVersion.c_str(), &end, 10);
    // Only resource versions that are whole numbers count: "7", "42" and "abc" give 42. Others are
    // stored as they are and do not raise the maximum.
    if (!so->resourceVersion.empty() && errno == 0 && *end == '\0' && n > maxRv_) maxRv_ = n;
    objects_[id].push_back(std::move(*so));
    return {};
  }

  const ResourceTable& table_;
  std::vector<std::vector<StoredObject>> objects_;
  std::unordered_map<std::string, std::string> seen_;  // key -> where it was defined
  // Starts at 1, the resource version given to objects without one.
  std::int64_t maxRv_ = 1;
};

}  // namespace

// The order the vectors are kept in: namespace first, then name, both bytewise. ("a", "z") comes
// before ("b", "a").
bool ObjectKeyLess(const StoredObject& o, std::string_view ns, std::string_view name) {
  const int c = std::string_view(o.ns).compare(ns);
  return c < 0 || (c == 0 && std::string_view(o.name) < name);
}

// Reads files first, then documents, and stops at the first error, returning no store. Only after
// everything is loaded are the uids counted and the vectors sorted.
Result<ObjectStore> ObjectStore::Load(const ResourceTable& table,
                                      const std::vector<std::string>& files,
                                      const std::vector<std::string>& documents) {
  auto all = ExpandObjectPaths(files);
  if (!all) return Fail(all.error());
  Loader loader(table);
  for (const std::string& f : *all) {
    if (auto ok = loader.LoadFile(f); !ok) return Fail(ok.error());
  }
  for (std::size_t k = 0; k < documents.size(); ++k) {
    const std::string where = Sprintf("document %d", static_cast<int>(k + 1));
    if (auto ok = loader.LoadText(documents[k], where); !ok) return Fail(ok.error());
  }
  ObjectStore store;
  store.byResource_ = loader.TakeObjects();
  store.resourceVersion_ = loader.MaxResourceVersion();
  // Remembers the version as of loading, separately from resourceVersion_.
  store.loadedResourceVersion_ = store.resourceVersion_;
  for (auto& objs : store.byResource_) {
    for (const StoredObject& o : objs) ++store.uids_[o.uid];
    std::sort(objs.begin(), objs.end(), [](const StoredObject& a, const StoredObject& b) {
      return ObjectKeyLess(a, b.ns, b.name);
    });
    objs.shrink_to_fit();
  }
  return store;
}

// The view points into the store's vector, so inserting or erasing objects of this type
// invalidates it. The id is not range-checked.
std::span<const StoredObject> ObjectStore::Objects(int id) const { return byResource_[id]; }

// Objects of a namespace lie next to each other, so two binary searches bound them. An unknown
// namespace gives an empty range.
std::span<const StoredObject> ObjectStore::InNamespace(int id, std::string_view ns) const {
  const auto& objs = byResource_[id];
  auto lo = std::lower_bound(objs.begin(), objs.end(), ns,
                             [](const StoredObject& o, std::string_view n) { return o.ns < n; });
  auto hi = std::upper_bound(lo, objs.end(), ns,
                             [](std::string_view n, const StoredObject& o) { return n < o.ns; });
  return {lo, hi};
}

const StoredObject* ObjectStore::Find(int id, std::string_view ns, std::string_view name) const {
  const auto& objs = byResource_[id];
  // The 0 is a dummy: lower_bound demands a value, but the comparison takes the wanted key from
  // the capture.
  auto it = std::lower_bound(objs.begin(), objs.end(), 0,
                             [&](const StoredObject& o, int) { return ObjectKeyLess(o, ns, name); });
  // lower_bound gives the first object not below the key, which may be a different one, so both
  // parts are compared.
  if (it == objs.end() || it->ns != ns || it->name != name) return nullptr;
  return &*it;
}

namespace {

// The position of `ns`/`name` in `objs`, or where it would go.
std::vector<StoredObject>::iterator Position(std::vector<StoredObject>& objs, std::string_view ns,
                                             std::string_view name) {
  return std::lower_bound(objs.begin(), objs.end(), 0, [&](const StoredObject& o, int) {
    return ObjectKeyLess(o, ns, name);
  });
}

}  // namespace

// Adds at the sorted position and returns false, changing nothing, if the key is taken. The
// resource version of the store is not touched here.
bool ObjectStore::Insert(int id, StoredObject o) {
  auto& objs = byResource_[id];
  auto it = Position(objs, o.ns, o.name);
  if (it != objs.end() && it->ns == o.ns && it->name == o.name) return false;
  // Counted before the move below, which may leave o.uid empty.
  ++uids_[o.uid];
  objs.insert(it, std::move(o));
  return true;
}

// Overwrites the object with the same namespace and name, which leaves the order intact; returns
// false if there is none.
bool ObjectStore::Replace(int id, StoredObject o) {
  auto& objs = byResource_[id];
  auto it = Position(objs, o.ns, o.name);
  if (it == objs.end() || it->ns != o.ns || it->name != o.name) return false;
  // A new uid under an old name, as after delete and recreate, moves the count from one uid to the
  // other. This has to happen while *it still holds the old object.
  if (it->uid != o.uid) {
    if (--uids_[it->uid] == 0) uids_.erase(it->uid);
    ++uids_[o.uid];
  }
  *it = std::move(o);
  return true;
}

bool ObjectStore::Erase(int id, std::string_view ns, std::string_view name) {
  auto& objs = byResource_[id];
  auto it = Position(objs, ns, name);
  if (it == objs.end() || it->ns != ns || it->name != name) return false;
  // Uids are counted because input files may give several objects the same one; the entry goes
  // only with its last holder. It must precede the erase, which destroys it->uid.
  if (auto u = uids_.find(it->uid); u != uids_.end() && --u->second == 0) uids_.erase(u);
  objs.erase(it);
  return true;
}

std::size_t ObjectStore::EraseAll(int id) {
  auto& objs = byResource_[id];
  const std::size_t erased = objs.size();
  for (const StoredObject& o : objs) {
    if (auto u = uids_.find(o.uid); u != uids_.end() && --u->second == 0) uids_.erase(u);
  }
  objs.clear();
  // clear() keeps the capacity, so this asks for the memory to be released.
  objs.shrink_to_fit();
  return erased;
}

// True while at least one object of whatever type holds the uid, which relies on entries being
// removed when their count reaches 0.
bool ObjectStore::HasUID(std::string_view uid) const {
  return uids_.contains(std::string(uid));
}

std::string_view TailVersion(const StoredObject& o) {
  return o.otherVersion.empty() ? std::string_view() : OtherClusterVersion(o.otherVersion);
}

// Rebuilds JSON by putting back the brace cut off in MakeStoredObject. The result has no
// apiVersion or kind, and a version other than otherVersion gets the text as loaded.
Json ObjectInVersion(const StoredObject& o, std::string_view version) {
  const std::string& tail = !o.otherVersion.empty() && o.otherVersion == version ? o.otherTail
                                                                                  : o.tail;
  return Json::parse("{" + tail);
}

std::size_t ObjectStore::Size() const {
  std::size_t n = 0;
  for (const auto& objs : byResource_) n += objs.size();
  return n;
}

}  // namespace cbp::fake
