// ApiHandler's writes: create, update, patch and delete of single objects,
// with the checks and server-owned fields a real API server applies.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <mutex>
#include <random>

#include "fake_apiserver/api_handler.h"
#include "fake_apiserver/label_selector.h"

namespace cbp::fake {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kMergePatch = "application/merge-patch+json";
constexpr std::string_view kJsonPatch = "application/json-patch+json";
// A JSON patch that does not apply to the object (a "test" operation that
// fails, a path that is not there): answered as the real server answers
// every such patch, with a 422 that names neither the object nor the cause.
constexpr std::string_view kPatchNotApplied = "the server rejected our request due to an error in our request";
// How many random characters follow metadata.generateName.
constexpr int kGeneratedSuffix = 5;

// The media type of a Content-Type header: lower case, without parameters.
std::string MediaTypeOf(std::string_view contentType) {
  // Without a semicolon find gives npos and substr takes the whole header.
  // "Application/JSON-Patch+JSON ; charset=utf-8" becomes "application/json-patch+json", which
  // Patch can compare exactly.
  const std::size_t semi = contentType.find(';');
  std::string_view type = contentType.substr(0, semi);
  while (!type.empty() && type.front() == ' ') type.remove_prefix(1);
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  std::string out(type);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char may hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// One engine per thread: Create draws uids and suffixes before it takes storeMu_, so a shared
// engine would be a data race.
std::mt19937_64& Random() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

// A random (version 4 layout) UUID, as a real server gives new objects.
std::string NewUID() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uniform_int_distribution<int> nibble(0, 15);
  std::string out;
  for (int i = 0; i < 32; ++i) {
    // Hyphens go in before digits 8, 12, 16 and 20, which gives the 8-4-4-4-12 grouping.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    int v = nibble(Random());
    if (i == 12) v = 4;
    // Keeps the low two bits of the draw and sets the upper two to binary 10, the UUID variant: a
    // draw of 13 (1101) becomes 8 | 1 = 9. The digit is thus 8, 9, a or b.
    if (i == 16) v = 8 | (v & 3);
    out += kHex[v];
  }
  return out;
}

std::string RandomSuffix() {
  static constexpr char kChars[] = "bcdfghjklmnpqrstvwxz2456789";
  // Both ends of the distribution are inclusive, and sizeof counts the terminating NUL, hence
  // minus 2: 27 characters, sizeof 28, indexes 0 to 26.
  std::uniform_int_distribution<int> pick(0, sizeof kChars - 2);
  std::string out;
  for (int i = 0; i < kGeneratedSuffix; ++i) out += kChars[pick(Random())];
  return out;
}

// The current time in RFC 3339 form, to the second, UTC.
std::string NowTimestamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // gmtime_r fills the caller's tm; gmtime may share one static buffer between threads, and
  // creates run this outside the lock.
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// An absent member and one that is not a string both read as "". Callers that must tell them apart
// ask contains() as well.
std::string TextMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The object without metadata and status: what a change of bumps the generation.
Json Content(Json obj) {
  // Store compares two such copies, so a change to labels or status alone leaves the generation as
  // it is.
  obj.erase("metadata");
  obj.erase("status");
  obj.erase("apiVersion");
  obj.erase("kind");
  return obj;
}

ApiResponse BadRequest(std::string_view message) { return StatusResponse(400, message); }

ApiResponse Invalid(const ResourceType& type, std::string_view name, std::string_view why) {
  // The type is named by its kind, in the text and in the details, where Conflict uses the plural:
  // "Deployment.apps" here, "deployments.apps" there.
  return StatusResponse(422, Sprintf("%s %q is invalid: %s",
                                     QualifiedResource(type.group, type.kind), name, why),
                        StatusDetails{std::string(name), type.group, type.kind});
}

ApiResponse Conflict(const ResourceType& type, std::string_view name, std::string_view why) {
  return StatusResponse(409, Sprintf("Operation cannot be fulfilled on %s %q: %s",
                                     QualifiedResource(type.group, type.plural), name, why),
                        StatusDetails{std::string(name), type.group, type.plural});
}

constexpr std::string_view kModified =
    "the object has been modified; please apply your changes to the latest version and try again";

// Parses a write's body as one JSON object.
Result<Json> ParseBody(std::string_view body) {
  // With exceptions off, a syntax error comes back as a discarded value. Any valid JSON passes,
  // arrays too, since a JSON patch is an array; Create and Update get their object check from
  // CheckTypeAndMetadata.
  Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail(Errorf("the body of the request is not valid JSON"));
  return doc;
}

// Checks the body's apiVersion and kind against the path (absent ones are
// taken from it) and removes them; checks metadata is a mapping.
Status CheckTypeAndMetadata(Json& obj, const ResourceType& type, std::string_view version) {
  if (!obj.is_object()) return Fail(Errorf("the body of the request must be a JSON object"));
  const std::string expected = ResourceTable::GroupVersion(type.group, version);
  // Presence and text are asked separately: an absent apiVersion passes, but a number reads as ""
  // and is refused as a mismatch. The same goes for kind below.
  if (const std::string av = TextMember(obj, "apiVersion"); obj.contains("apiVersion") &&
                                                               av != expected) {
    return Fail(Errorf("the API version in the data (%s) does not match the expected API "
                       "version (%s)", av, expected));
  }
  if (const std::string kind = TextMember(obj, "kind"); obj.contains("kind") && kind != type.kind) {
    return Fail(Errorf("the kind in the data (%s) does not match the expected kind (%s)", kind,
                       type.kind));
  }
  obj.erase("apiVersion");
  obj.erase("kind");
  // Create and Update bind a reference to obj["metadata"] on the strength of this. An explicit
  // null counts as present and fails the next check.
  if (!obj.contains("metadata")) obj["metadata"] = Json::object();
  if (!obj["metadata"].is_object()) return Fail(Errorf("metadata must be a JSON object"));
  return {};
}

// What a real server refuses in the labels and annotations of `meta`: keys
// that are not qualified names, label values that are not label values.
// The reason as the server words its field errors; "" when all is well.
std::string MetadataInvalid(const Json& meta) {
  const char* kNameRule =
      "name part must consist of alphanumeric characters, '-', '_' or '.', and must start and end "
      "with an alphanumeric character, with an optional DNS subdomain prefix and '/'";
  // Labels are looked at before annotations, and the first offending entry decides the message.
  for (const char* field : {"labels", "annotations"}) {
    const auto members = meta.find(field);
    if (members == meta.end() || !members->is_object()) continue;
    for (const auto& [key, value] : members->items()) {
      // Annotation keys are checked in lower case, as a real server does.
      std::string checked = key;
      if (std::string_view(field) == "annotations") {
        std::transform(checked.begin(), checked.end(), checked.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      }
      if (!IsQualifiedName(checked)) {
        // Quotes the key as the client sent it, not the lower-case copy that was checked.
        return Sprintf("metadata.%s: Invalid value: %q: %s", field, key, kNameRule);
      }
      if (std::string_view(field) == "labels" && value.is_string() &&
          !IsLabelValue(value.get_ref<const std::string&>())) {
        return Sprintf("metadata.labels: Invalid value: %q: a valid label must be an empty string or "
                       "consist of alphanumeric characters, '-', '_' or '.', and must start and end "
                       "with an alphanumeric character",
                       value.get_ref<const std::string&>());
      }
    }
  }
  return "";
}

// Puts the request's namespace into the object; a different one in the body
// fails as it does on a real server.
Status SetNamespace(Json& meta, const ResourceType& type, const RequestPath& p) {
  if (!type.namespaced) {
    // A namespace on a cluster-scoped object is dropped, not refused.
    meta.erase("namespace");
    return {};
  }
  if (const std::string ns = TextMember(meta, "namespace"); !ns.empty() && ns != p.ns) {
    return Fail(Errorf("the namespace of the provided object does not match the namespace "
                       "sent on the request"));
  }
  meta["namespace"] = p.ns;
  return {};
}

// `obj` with apiVersion and kind first, as patches see whole objects.
Json WithTypeFirst(const ResourceType& type, std::string_view version, const Json& obj) {
  Json whole{{"apiVersion", ResourceTable::GroupVersion(type.group, version)},
             {"kind", type.kind}};
  // ordered_json appends new keys at the end, so apiVersion and kind stay in front. A JSON patch
  // can then address /apiVersion and /kind too.
  for (const auto& [k, v] : obj.items()) whole[k] = v;
  return whole;
}

}  // namespace

// Routes a write in two stages. First the path is matched: an unknown group, version, resource,
// scope or subresource is a 404. Then the method is weighed against the path and the table, and a
// mismatch is a 405. The chosen method takes storeMu_ exclusively by itself, so the shared lock
// here has to be released first: std::shared_mutex is not recursive, and a thread that still held
// it would deadlock.
ApiResponse ApiHandler::Write(std::string_view method, std::string_view path,
                              std::string_view contentType, std::string_view body,
                              const QueryParams& query) {
  const RequestPath p = ParseRequestPath(path);
  if (!p.isResource) return UnknownPath();
  const int id = table_.Find(p.group, p.version, p.plural);
  {
    // Checked again under the lock each write takes: the resource may be
    // removed meanwhile.
    std::shared_lock<std::shared_mutex> lock(storeMu_);
    if (!served(id)) return UnknownPath();
  }
  // Indexed only after served(id) has accepted the id, so a failed lookup does not reach the
  // array.
  const ResourceType& type = table_.Types()[id];
  if (p.namespaced != type.namespaced) return UnknownPath();
  if (!p.sub.empty() && !table_.HasSubresource(id, p.sub)) return UnknownPath();
  // Status is the one subresource that can be written, through PUT or PATCH. Another one the
  // resource has gives 405, while one it lacks has already given 404 above.
  if (!p.sub.empty() && (p.sub != "status" || method == "DELETE")) return MethodNotAllowed();

  if (method == "POST") {
    if (!p.IsList() || !table_.Allows(id, "create")) return MethodNotAllowed();
    return Create(p, id, body);
  }
  // POST is the only write on a collection; the methods below need a name in the path.
  if (p.IsList()) return MethodNotAllowed();
  if (method == "PUT") {
    if (!table_.Allows(id, "update")) return MethodNotAllowed();
    return Update(p, id, body);
  }
  if (method == "PATCH") {
    if (!table_.Allows(id, "patch")) return MethodNotAllowed();
    const auto dryRun = query.find("dryRun");
    return Patch(p, id, contentType, body, dryRun != query.end() && dryRun->second == "All");
  }
  if (method == "DELETE") {
    if (!table_.Allows(id, "delete")) return MethodNotAllowed();
    return Delete(p, id);
  }
  return MethodNotAllowed();
}

// Whatever can be judged from the body alone is settled before the lock is taken, which keeps the
// exclusive section to the lookup, the version number and the insert.
ApiResponse ApiHandler::Create(const RequestPath& p, int id, std::string_view body) {
  const ResourceType& type = table_.Types()[id];
  auto parsed = ParseBody(body);
  if (!parsed) return BadRequest(parsed.error().Text());
  Json obj = std::move(*parsed);
  if (auto ok = CheckTypeAndMetadata(obj, type, p.version); !ok) return BadRequest(ok.error().Text());
  Json& meta = obj["metadata"];
  if (auto ok = SetNamespace(meta, type, p); !ok) return BadRequest(ok.error().Text());
  std::string name = TextMember(meta, "name");
  if (name.empty()) {
    const std::string prefix = TextMember(meta, "generateName");
    if (prefix.empty()) {
      return Invalid(type, "", "metadata.name: Required value: name or generateName is required");
    }
    // Prefix "web-" gives "web-" and five random characters. A name that happens to be taken is
    // not drawn again; it ends in the AlreadyExists answer below.
    name = prefix + RandomSuffix();
    meta["name"] = name;
  }
  // Server-owned fields do not come from the client: these are removed, and uid,
  // creationTimestamp, generation and resourceVersion are overwritten.
  for (const char* field : {"selfLink", "deletionTimestamp", "deletionGracePeriodSeconds"}) {
    meta.erase(field);
  }
  meta["uid"] = NewUID();
  meta["creationTimestamp"] = NowTimestamp();
  meta["generation"] = 1;
  if (const std::string why = MetadataInvalid(meta); !why.empty()) return Invalid(type, name, why);

  std::unique_lock<std::shared_mutex> lock(storeMu_);
  if (!served(id)) return UnknownPath();
  // Lookup and Insert happen under the same exclusive lock, so two creates of one name cannot both
  // succeed.
  if (store_.Find(id, p.ns, name) != nullptr) {
    return StatusResponseWithReason(
        409, "AlreadyExists",
        Sprintf("%s %q already exists", QualifiedResource(type.group, type.plural), name),
        StatusDetails{name, type.group, type.plural});
  }
  // Drawn after the duplicate check, so a refused duplicate uses up no version.
  meta["resourceVersion"] = std::to_string(store_.NextResourceVersion());
  // Moves obj away, and with it the member that meta refers to, so meta must not be used from here
  // on. The name is a separate copy and still serves the messages.
  auto so = MakeStoredObject(table_, id, p.version, std::move(obj),
                             Sprintf("%s %q", type.kind, name));
  if (!so) return Invalid(type, name, so.error().Text());
  // Rendered before Insert, which takes the contents of *so.
  std::string answer = WholeObject(type, p.version, *so);
  store_.Insert(id, std::move(*so));
  return ApiResponse{201, std::move(answer), {}};
}

// Replaces an object, or only its status when the path ends in it. The client must send the
// resourceVersion it read, so that a write based on an outdated copy is refused instead of undoing
// a newer one.
ApiResponse ApiHandler::Update(const RequestPath& p, int id, std::string_view body) {
  const ResourceType& type = table_.Types()[id];
  auto parsed = ParseBody(body);
  if (!parsed) return BadRequest(parsed.error().Text());
  Json obj = std::move(*parsed);
  if (auto ok = CheckTypeAndMetadata(obj, type, p.version); !ok) return BadRequest(ok.error().Text());
  Json& meta = obj["metadata"];
  if (auto ok = SetNamespace(meta, type, p); !ok) return BadRequest(ok.error().Text());
  // A body without a name reads as "" and is refused as well; the name is not filled in from the
  // path.
  if (const std::string name = TextMember(meta, "name"); name != p.name) {
    return BadRequest(Sprintf("the name of the object (%s) does not match the name on the URL (%s)",
                              name, p.name));
  }
  const std::string rv = TextMember(meta, "resourceVersion");

  std::unique_lock<std::shared_mutex> lock(storeMu_);
  if (!served(id)) return UnknownPath();
  const StoredObject* current = store_.Find(id, p.ns, p.name);
  if (current == nullptr) return ObjectNotFound(type.group, type.plural, p.name);
  // Asked after the lookup, so a missing object is a 404 whether or not the body carries a
  // version.
  if (rv.empty()) {
    return Invalid(type, p.name,
                   "metadata.resourceVersion: Invalid value: 0x0: must be specified for an update");
  }
  // If a client read version 41 and another write has since stored 42, the 41 sent here no longer
  // matches and the answer is a 409.
  if (rv != current->resourceVersion) return Conflict(type, p.name, kModified);
  return Store(p, id, *current, std::move(obj));
}

// Reads, changes and stores under one exclusive lock, so no other write can come between. The
// patch is applied to a copy, and a patch that fails halfway leaves the stored object alone.
ApiResponse ApiHandler::Patch(const RequestPath& p, int id, std::string_view contentType,
                              std::string_view body, bool dryRun) {
  const ResourceType& type = table_.Types()[id];
  const std::string media = MediaTypeOf(contentType);
  if (media != kMergePatch && media != kJsonPatch) {
    return StatusResponse(415, Sprintf("the body of the request was in an unknown format - "
                                       "accepted media types include: %s, %s",
                                       kJsonPatch, kMergePatch));
  }
  auto patch = ParseBody(body);
  if (!patch) return BadRequest(patch.error().Text());

  std::unique_lock<std::shared_mutex> lock(storeMu_);
  if (!served(id)) return UnknownPath();
  const StoredObject* current = store_.Find(id, p.ns, p.name);
  if (current == nullptr) return ObjectNotFound(type.group, type.plural, p.name);
  Json patched = WithTypeFirst(type, p.version, ObjectInVersion(*current, p.version));
  try {
    // merge_patch changes the copy in place, whereas patch returns a new document and throws if an
    // operation does not apply.
    if (media == kMergePatch) {
      patched.merge_patch(*patch);
    } else {
      patched = patched.patch(*patch);
    }
  } catch (const Json::exception& e) {
    if (media == kMergePatch) return Invalid(type, p.name, e.what());
    return StatusResponse(422, kPatchNotApplied);
  }
  // A patch can remove metadata, and a merge patch that is not an object replaces the whole
  // document. Both are caught before metadata is indexed.
  if (!patched.is_object() || !patched.contains("metadata") || !patched["metadata"].is_object()) {
    return Invalid(type, p.name, "metadata: Required value: the patched object has no metadata");
  }
  // A resourceVersion in the patch makes it conditional, as on a real server.
  if (const std::string rv = TextMember(patched["metadata"], "resourceVersion");
      !rv.empty() && rv != current->resourceVersion) {
    // The copy starts out with the current version, so a patch that does not mention it passes.
    // One that removes it reads as "" and is unconditional too.
    return Conflict(type, p.name, kModified);
  }
  // Added by WithTypeFirst for the patch alone; Update's objects reach Store without them too, as
  // CheckTypeAndMetadata removes them.
  patched.erase("apiVersion");
  patched.erase("kind");
  return Store(p, id, *current, std::move(patched), dryRun);
}

// The common end of Update and Patch. The caller must hold storeMu_ exclusively, since current
// belongs to the store and a new version may be drawn. It merges the status, restores the
// server-owned metadata, renders the answer and replaces the object last, so each error return
// leaves the stored object as it was.
ApiResponse ApiHandler::Store(const RequestPath& p, int id, const StoredObject& current,
                              Json next, bool dryRun) {
  const ResourceType& type = table_.Types()[id];
  const Json before = ObjectInVersion(current, p.version);
  if (!next.is_object() || !next.contains("metadata") || !next["metadata"].is_object()) {
    return Invalid(type, p.name, "metadata: Required value");
  }
  // The status subresource changes the status alone; the main resource
  // leaves the status of a resource that has the subresource alone.
  const bool statusOnly = p.sub == "status";
  if (statusOnly || table_.HasSubresource(id, "status")) {
    // For a status write the old object is the base and only status comes from next, so its spec
    // and labels are ignored. For a main write next is the base and the old status is put back, or
    // removed if there was none.
    Json merged = statusOnly ? before : std::move(next);
    const Json& source = statusOnly ? next : before;
    if (source.contains("status")) {
      merged["status"] = source["status"];
    } else {
      merged.erase("status");
    }
    next = std::move(merged);
  }
  // Bound only now, as the assignment above replaces what next holds.
  Json& meta = next["metadata"];
  if (const std::string why = MetadataInvalid(meta); !why.empty()) return Invalid(type, p.name, why);
  const Json& old = before["metadata"];
  // A field left out is filled in from the old object; one that is present must equal the old
  // value.
  for (const char* field : {"uid", "name", "namespace"}) {
    if (meta.contains(field) && meta[field] != old.value(field, Json())) {
      return Invalid(type, p.name, Sprintf("metadata.%s: Invalid value: field is immutable", field));
    }
    if (old.contains(field)) meta[field] = old[field];
  }
  meta["creationTimestamp"] = old.value("creationTimestamp", Json());
  std::int64_t generation = 1;
  if (auto g = old.find("generation"); g != old.end() && g->is_number_integer()) {
    generation = g->get<std::int64_t>();
  }
  // Spec 3 replaced by spec 4 takes generation 1 to 2; a new label alone keeps it at 1. A missing
  // or non-integer generation counts as 1.
  if (Content(next) != Content(before)) ++generation;
  meta["generation"] = generation;
  // A dry run goes through the same checks and shows the result, but draws no version and keeps
  // the current one in its answer.
  meta["resourceVersion"] = dryRun ? current.resourceVersion : std::to_string(store_.NextResourceVersion());
  auto so = MakeStoredObject(table_, id, p.version, std::move(next),
                             Sprintf("%s %q", type.kind, p.name));
  if (!so) return Invalid(type, p.name, so.error().Text());
  std::string answer = WholeObject(type, p.version, *so);
  if (!dryRun) store_.Replace(id, std::move(*so));
  return ApiResponse{200, std::move(answer), {}};
}

ApiResponse ApiHandler::Delete(const RequestPath& p, int id) {
  const ResourceType& type = table_.Types()[id];
  std::unique_lock<std::shared_mutex> lock(storeMu_);
  if (!served(id)) return UnknownPath();
  const StoredObject* current = store_.Find(id, p.ns, p.name);
  if (current == nullptr) return ObjectNotFound(type.group, type.plural, p.name);
  // Copied because current must not be read once Erase has run.
  const std::string uid = current->uid;
  store_.Erase(id, p.ns, p.name);
  // The deletion takes a version of its own, though no object carries it.
  store_.NextResourceVersion();
  return SuccessStatus(StatusDetails{p.name, type.group, type.plural}, uid);
}

}  // namespace cbp::fake
