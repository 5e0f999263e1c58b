/*
 * Answers GET requests by choosing a handler from the path and then joining JSON fragments kept in
 * the store, so objects are not parsed again on the way out. Get takes the store lock shared and
 * tries the discovery documents before the resource table. List and GetObject run under that same
 * lock, settle the answer form from the Accept header, and hand pointers into the store to a
 * Renderer built for the one request. RemoveResource takes the lock alone, because it changes the
 * removed set, the store and the discovery documents that readers consult together.
 */
#include "fake_apiserver/api_handler.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "fake_apiserver/continue_token.h"
#include "fake_apiserver/discovery.h"
#include "fake_apiserver/label_selector.h"
#include "fake_apiserver/media_type.h"

namespace cbp::fake {
namespace {

constexpr std::string_view kMetaApiVersion = "meta.k8s.io/v1";
// Left open after "metadata": so the caller must append the object's metadata and then one closing
// brace.
constexpr std::string_view kPartialPrefix =
    R"({"kind":"PartialObjectMetadata","apiVersion":"meta.k8s.io/v1","metadata":)";

// Null means the parameter is absent, which callers keep apart from present but empty. The pointer
// reaches into `q` and is good only while that map lives. When a key is repeated, just one of its
// values is seen.
const std::string* Query(const QueryParams& q, const char* key) {
  auto it = q.find(key);
  return it == q.end() ? nullptr : &it->second;
}

std::string JsonString(std::string_view s) {
  // The result includes the surrounding quotes. With the replace handler, invalid UTF-8 becomes
  // the replacement character; the default handler would throw.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// {"apiVersion":"G/V","kind":"K",  — the start of every whole object of a
// resource served in one version.
std::string ObjectPrefix(const ResourceType& t, std::string_view version) {
  return Sprintf(R"({"apiVersion":%s,"kind":%s,)",
                 JsonString(ResourceTable::GroupVersion(t.group, version)), JsonString(t.kind));
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes objects in one of the three answer forms, list or single.
class Renderer {
 public:
  // Keeps a reference to `type`, which must outlive the renderer, but copies the form and version.
  // The prefixes are built once here and reused for every item.
  Renderer(const ResourceType& type, std::string_view version, const Negotiated& form,
           const QueryParams& query)
      : type_(type), form_(form), version_(version) {
    if (form.form == AnswerForm::kWhole) {
      objectPrefix_ = ObjectPrefix(type, version);
      gv_ = ResourceTable::GroupVersion(type.group, version);
    }
    if (form.form == AnswerForm::kTable) {
      const std::string* include = Query(query, "includeObject");
      // Without the parameter, table rows carry metadata. Table() also treats any value other than
      // "Object" and "None" that way.
      includeObject_ = include ? *include : "Metadata";
      objectPrefix_ = ObjectPrefix(type, version);
      now_ = NowSeconds();
    }
  }

  std::string List(std::span<const StoredObject* const> items, const std::string& listMeta) const {
    // The size is only an estimate to save reallocations; the string still grows if it falls
    // short.
    std::size_t size = 256 + listMeta.size();
    for (const StoredObject* o : items) size += ItemSize(*o);
    std::string out;
    out.reserve(size);
    switch (form_.form) {
      case AnswerForm::kWhole:
        out.append(R"({"kind":)").append(JsonString(type_.kind + "List"));
        out.append(R"(,"apiVersion":)").append(JsonString(gv_));
        break;
      case AnswerForm::kMetadata:
        out.append(R"({"kind":"PartialObjectMetadataList","apiVersion":")")
            .append(kMetaApiVersion)
            .append("\"");
        break;
      case AnswerForm::kTable:
        return Table(items, listMeta);
    }
    // Both remaining forms have written kind and apiVersion with no trailing comma, so this piece
    // starts with one. `listMeta` must be a complete JSON object.
    out.append(R"(,"metadata":)").append(listMeta).append(R"(,"items":[)");
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      AppendItem(out, *items[i]);
    }
    out.append("]}");
    return out;
  }

  std::string One(const StoredObject& o, const std::string& resourceVersion) const {
    if (form_.form == AnswerForm::kTable) {
      const StoredObject* one[] = {&o};
      // Only the table form uses `resourceVersion`, as the metadata of the table around the single
      // row.
      return Table(one, Sprintf(R"({"resourceVersion":"%s"})", resourceVersion));
    }
    std::string out;
    out.reserve(ItemSize(o));
    AppendItem(out, o);
    return out;
  }

 private:
  std::size_t ItemSize(const StoredObject& o) const {
    return form_.form == AnswerForm::kMetadata ? kPartialPrefix.size() + o.meta.size() + 1
                                               : objectPrefix_.size() + o.tail.size() + 64;
  }

  void AppendItem(std::string& out, const StoredObject& o) const {
    if (form_.form == AnswerForm::kMetadata) {
      // `meta` is a complete value inside a still open object, so a brace is added here. The tail
      // in the other branch brings its own closing brace.
      out.append(kPartialPrefix).append(o.meta).append("}");
    } else {
      out.append(objectPrefix_).append(Tail(o));
    }
  }

  // The object's content in the version asked for.
  const std::string& Tail(const StoredObject& o) const {
    // An object can hold its content in a second version. The empty check keeps an object without
    // one on `tail`, which is also the fallback when the version asked for matches neither.
    return !o.otherVersion.empty() && o.otherVersion == version_ ? o.otherTail : o.tail;
  }

  std::string Table(std::span<const StoredObject* const> items, const std::string& listMeta) const {
    std::string out;
    out.append(R"({"kind":"Table","apiVersion":"meta.k8s.io/)").append(form_.tableVersion);
    out.append(R"(","metadata":)").append(listMeta);
    out.append(
        R"(,"columnDefinitions":[)"
        R"({"name":"Name","type":"string","format":"name","description":"Name of the object, unique within its namespace","priority":0},)"
        R"({"name":"Age","type":"string","format":"","description":"Time since the object was created","priority":0}],"rows":[)");
    for (std::size_t i = 0; i < items.size(); ++i) {
      const StoredObject& o = *items[i];
      if (i > 0) out += ',';
      // Cells must stay in the order of columnDefinitions: name first, then age.
      out.append(R"({"cells":[)").append(JsonString(o.name)).append(",\"");
      // A creation time of zero or less counts as not known. The age is measured from `now_`,
      // taken once in the constructor, so rows of one table share the same clock reading. It needs
      // no escaping, being digits and one letter.
      out.append(o.created > 0 ? ShortAge(now_ - o.created) : "<unknown>").append("\"]");
      if (includeObject_ == "Object") {
        out.append(R"(,"object":)").append(objectPrefix_).append(Tail(o));
      } else if (includeObject_ != "None") {
        out.append(R"(,"object":)").append(kPartialPrefix).append(o.meta).append("}");
      }
      out += '}';
    }
    out.append("]}");
    return out;
  }

  const ResourceType& type_;
  Negotiated form_;
  std::string version_;
  std::string objectPrefix_;
  std::string gv_;
  std::string includeObject_;
  std::int64_t now_ = 0;
};

}  // namespace

// Each unit is kept until the next gives at least 2 or 3, and division drops the remainder. So 119
// gives "119s" and 120 gives "2m"; 200000 seconds is 3333 minutes, then 55 hours, then 2 days,
// giving "2d". A negative age, from a creation time ahead of the clock, shows as "0s".
std::string ShortAge(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 120) return Sprintf("%ds", seconds);
  const std::int64_t minutes = seconds / 60;
  if (minutes < 180) return Sprintf("%dm", minutes);
  const std::int64_t hours = minutes / 60;
  if (hours < 48) return Sprintf("%dh", hours);
  const std::int64_t days = hours / 24;
  if (days < 730) return Sprintf("%dd", days);
  return Sprintf("%dy", days / 365);
}

std::string WholeObject(const ResourceType& type, std::string_view version,
                        const StoredObject& o) {
  const Renderer renderer(type, version, Negotiated{}, QueryParams{});
  return renderer.One(o, "");
}

// `discovery_` is rendered from the member `serverAddress_` because the parameter has been moved
// from by then. This relies on the header declaring `serverAddress_` before `discovery_`.
ApiHandler::ApiHandler(const ResourceTable& table, ObjectStore& store, std::shared_mutex& storeMu,
                       std::string serverAddress)
    : table_(table),
      store_(store),
      storeMu_(storeMu),
      serverAddress_(std::move(serverAddress)),
      discovery_(RenderDiscovery(table, serverAddress_)) {}

Status ApiHandler::RemoveResource(std::string_view group, std::string_view plural) {
  std::unique_lock<std::shared_mutex> lock(storeMu_);
  for (int id = 0; id < static_cast<int>(table_.Types().size()); ++id) {
    const ResourceType& t = table_.Types()[id];
    // Checking served() makes a second removal of the same resource fail instead of repeating the
    // work.
    if (t.group != group || t.plural != plural || !served(id)) continue;
    // Ids are indexes into Types(), so a removed resource stays in the table and is only marked
    // here; other ids do not shift. The mark must come before discovery is rendered again, which
    // reads this set.
    removed_.insert(id);
    store_.EraseAll(id);
    store_.NextResourceVersion();
    discovery_ = RenderDiscovery(table_, serverAddress_, removed_);
    return {};
  }
  return Fail(Errorf("no resource %q is served in group %q", plural, group));
}

ApiResponse ApiHandler::Get(std::string_view path, const QueryParams& query,
                            std::string_view accept) const {
  // Held until the answer is rendered, since List and GetObject work with pointers into the store.
  // They must not lock again: taking a shared_mutex twice on one thread is undefined behaviour.
  std::shared_lock<std::shared_mutex> lock(storeMu_);
  if (auto it = discovery_.find(std::string(path)); it != discovery_.end()) {
    // Discovery is always answered in its plain form; clients asking for
    // another form see application/json and fall back to this one.
    return ApiResponse{200, it->second, {}};
  }
  const RequestPath p = ParseRequestPath(path);
  if (!p.isResource) return UnknownPath();
  if (const std::string* watch = Query(query, "watch");
      watch && (*watch == "true" || *watch == "1")) {
    return StatusResponse(405, "watch is not supported by this server");
  }

  const int id = table_.Find(p.group, p.version, p.plural);
  if (p.namespaced && p.IsList()) {
    // A namespaced resource wins over a namespace subresource of the same name. served() refuses a
    // negative id before it can index Types().
    if (served(id) && table_.Types()[id].namespaced) return List(p, id, query, accept);
    // namespaces/NAME/SUB: a subresource of a namespace.
    const int nsId = table_.Find(p.group, p.version, "namespaces");
    if (p.group.empty() && served(nsId) && table_.HasSubresource(nsId, p.plural)) {
      // The path's parts change roles: for namespaces/demo/status, "demo" becomes the object name
      // and "status" the subresource. The namespace is empty because a namespace does not itself
      // live in one.
      return GetObject(nsId, p.version, "", p.ns, p.plural, query, accept);
    }
    return UnknownPath();
  }
  if (!served(id)) return UnknownPath();
  const ResourceType& type = table_.Types()[id];
  if (p.namespaced && !type.namespaced) return UnknownPath();
  // Must come before the next check: a namespaced type without a namespace in the path is a valid
  // list across namespaces, but not a valid way to name a single object.
  if (p.IsList()) return List(p, id, query, accept);
  if (type.namespaced && !p.namespaced) return UnknownPath();
  return GetObject(id, p.version, p.ns, p.name, p.sub, query, accept);
}

ApiResponse ApiHandler::List(const RequestPath& p, int id, const QueryParams& query,
                             std::string_view accept) const {
  const ResourceType& type = table_.Types()[id];
  if (!table_.Allows(id, "list")) return MethodNotAllowed();
  auto form = NegotiateAnswer(accept, /*isList=*/true);
  if (!form) return StatusResponse(406, form.error().Text());

  LabelSelector selector;
  if (const std::string* text = Query(query, "labelSelector")) {
    auto parsed = LabelSelector::Parse(*text);
    if (!parsed) return StatusResponse(400, parsed.error().Text());
    selector = std::move(*parsed);
  }
  if (const std::string* fields = Query(query, "fieldSelector"); fields && !fields->empty()) {
    // Refused because ignoring the selector would return objects the client asked to leave out. An
    // empty one selects nothing special and passes.
    return StatusResponse(400, "field selectors are not supported by this server");
  }
  std::size_t limit = 0;
  if (const std::string* text = Query(query, "limit"); text && !text->empty()) {
    // strtoll reports overflow only through errno and does not clear it on success, so an old
    // value would look like a failure. The `end` check catches trailing text such as "10x".
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text->c_str(), &end, 10);
    if (errno != 0 || *end != '\0') {
      return StatusResponse(400, Sprintf("invalid limit %q: not an integer", *text));
    }
    // Zero and negative limits mean no limit.
    limit = v > 0 ? static_cast<std::size_t>(v) : 0;
  }

  const std::span<const StoredObject> objs =
      p.namespaced ? store_.InNamespace(id, p.ns) : store_.Objects(id);
  std::size_t pos = 0;
  if (const std::string* token = Query(query, "continue"); token && !token->empty()) {
    auto point = DecodeContinue(*token);
    if (!point) return StatusResponse(400, point.error().Text());
    // A token names the last key read, so it stays good while objects
    // change: the list goes on after that key in the store as it is now.
    // Tokens from before this store was loaded (or from its future) were
    // not made here.
    if (point->resourceVersion < store_.LoadedResourceVersion() ||
        point->resourceVersion > store_.ResourceVersion()) {
      return StatusResponse(410, "The provided continue parameter is too old to display a "
                                 "consistent list result. You can start a new list without "
                                 "the continue parameter.");
    }
    if (p.namespaced && point->ns != p.ns) {
      return StatusResponse(400, "continue key is not valid: it belongs to another namespace");
    }
    // Resume at the first object after the last one returned.
    auto after = std::partition_point(objs.begin(), objs.end(), [&](const StoredObject& o) {
      // True for keys up to and including the token's, so the search lands on the next one even if
      // the named object is gone: with a, c, d stored and a token for b, the list resumes at c.
      // This needs `objs` sorted by the order of ObjectKeyLess.
      return ObjectKeyLess(o, point->ns, point->name) ||
             (o.ns == point->ns && o.name == point->name);
    });
    pos = static_cast<std::size_t>(after - objs.begin());
  }

  std::vector<const StoredObject*> page;
  // Capped by what is left, so a huge limit from the client does not reserve huge memory.
  if (limit > 0) page.reserve(std::min(limit, objs.size() - pos));
  std::size_t i = pos;
  // The limit counts matching objects, not those examined. If objects 0, 2 and 4 of five match and
  // the limit is 2, the page holds 0 and 2 and `i` ends at 3; the scan below then finds 4, and the
  // token names object 2.
  for (; i < objs.size() && (limit == 0 || page.size() < limit); ++i) {
    if (selector.Empty() || selector.Matches(objs[i].labels)) page.push_back(&objs[i]);
  }
  // A continue token only when another matching object exists, so the last
  // page never comes back empty.
  bool more = false;
  for (std::size_t k = i; k < objs.size() && limit > 0; ++k) {
    if (selector.Empty() || selector.Matches(objs[k].labels)) {
      more = true;
      break;
    }
  }
  std::string listMeta = Sprintf(R"({"resourceVersion":"%d")", store_.ResourceVersion());
  if (more) {
    // The page cannot be empty here: `more` needs a positive limit and objects left over, so the
    // loop above stopped on a full page.
    const StoredObject& last = *page.back();
    listMeta += Sprintf(R"(,"continue":"%s")",
                        EncodeContinue({store_.ResourceVersion(), last.ns, last.name}));
    // With a selector, the objects left would include ones that do not match, so the count is
    // given only without one. Ten objects with a limit of 4 leave 6 after the first page.
    if (selector.Empty()) {
      listMeta += Sprintf(R"(,"remainingItemCount":%d)", static_cast<long long>(objs.size() - i));
    }
  }
  listMeta += "}";

  const Renderer renderer(type, p.version, *form, query);
  return ApiResponse{200, renderer.List(page, listMeta), {}};
}

ApiResponse ApiHandler::GetObject(int id, std::string_view version, std::string_view ns,
                                  std::string_view name,
                                  std::string_view sub, const QueryParams& query,
                                  std::string_view accept) const {
  const ResourceType& type = table_.Types()[id];
  // An unknown subresource is a 404 and a known one other than status a 405. Reading status goes
  // on to answer with the same object as a plain get.
  if (!sub.empty()) {
    if (!table_.HasSubresource(id, sub)) return UnknownPath();
    if (sub != "status") return MethodNotAllowed();
  }
  if (!table_.Allows(id, "get")) return MethodNotAllowed();
  auto form = NegotiateAnswer(accept, /*isList=*/false);
  if (!form) return StatusResponse(406, form.error().Text());
  const StoredObject* o = store_.Find(id, ns, name);
  if (!o) return ObjectNotFound(type.group, type.plural, name);
  const Renderer renderer(type, version, *form, query);
  return ApiResponse{200, renderer.One(*o, std::to_string(store_.ResourceVersion())), {}};
}

}  // namespace cbp::fake
