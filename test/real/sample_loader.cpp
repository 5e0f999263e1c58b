/*
 * Loads sample objects into a Kubernetes API server and records where the outcome differs from
 * what was sent. Objects are read from YAML into JSON, and resource definitions can be rewritten
 * before InstallDefinitions creates them and waits until they are served. That wait has to come
 * before LoadObjects, which reads discovery once per group version. LoadObjects creates owners
 * before dependents, translating each fixture UID in an owner reference to the UID the server
 * assigned. WriteStatuses and OrphansOf then work from the report it returns. In LoadObjects a
 * refused object is an entry in the report, while an unreachable server fails the call.
 */
#include "real/sample_loader.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "fake_apiserver/yaml_json.h"
#include "util/base64.h"
#include "util/format.h"

namespace cbp::real {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kPollEvery = std::chrono::milliseconds(200);
// Metadata that only the server sets; a create that carries resourceVersion
// is refused, the others are overwritten.
constexpr const char* kServerSetMetadata[] = {"uid", "resourceVersion", "creationTimestamp", "generation",
                                              "selfLink", "managedFields"};

// An empty string stands for a missing member and for one that is not a string, so callers test
// for empty; json::value would throw on a member of the wrong type.
std::string Str(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string MetadataString(const json& object, const char* key) {
  const auto it = object.find("metadata");
  return it != object.end() && it->is_object() ? Str(*it, key) : std::string();
}

// "cluster.x-k8s.io/v1beta1" gives {"cluster.x-k8s.io", "v1beta1"}; the core group's "v1" has no
// slash and gives {"", "v1"}.
std::pair<std::string, std::string> SplitAPIVersion(const std::string& apiVersion) {
  const auto slash = apiVersion.find('/');
  if (slash == std::string::npos) return {"", apiVersion};
  return {apiVersion.substr(0, slash), apiVersion.substr(slash + 1)};
}

// The core group lives under /api, as in /api/v1, and named groups under /apis, as in
// /apis/cluster.x-k8s.io/v1beta1.
std::string VersionPath(const std::string& group, const std::string& version) {
  return group.empty() ? "/api/" + version : "/apis/" + group + "/" + version;
}

// Kubernetes explains a failure in the message member of a Status object; a body without one falls
// back to the code, such as "HTTP 503".
std::string Message(const testhost::RestReply& reply) {
  if (reply.body.is_object() && reply.body.contains("message") && reply.body["message"].is_string()) {
    return reply.body["message"].get<std::string>();
  }
  return Sprintf("HTTP %d", reply.status);
}

// How one kind is served.
struct Served {
  std::string resource;
  bool namespaced = false;
};

// The kinds of each group version, read from discovery once.
class KindTable {
 public:
  explicit KindTable(testhost::KubeRest& rest) : rest_(rest) {}

  // The resource of `kind` in `apiVersion`; nullopt when the server does
  // not serve it. Fails when discovery cannot be read.
  Result<std::optional<Served>> Find(const std::string& apiVersion, const std::string& kind) {
    auto it = versions_.find(apiVersion);
    if (it == versions_.end()) {
      auto [group, version] = SplitAPIVersion(apiVersion);
      auto reply = rest_.Get(VersionPath(group, version));
      if (!reply) return Fail(reply.error());
      std::map<std::string, Served> kinds;
      if (reply->status == 200) {
        for (const json& r : reply->body.value("resources", json::array())) {
          const std::string name = Str(r, "name");
          // Discovery lists subresources such as "clusters/status" beside the resource itself,
          // often under the same kind. Taking them would overwrite the kind's entry with a path
          // that is no collection to create in.
          if (name.empty() || name.find('/') != std::string::npos) continue;
          kinds[Str(r, "kind")] = Served{name, r.value("namespaced", false)};
        }
      } else if (reply->status != 404) {
        return Fail(Errorf("discovery of %s answered %d: %s", apiVersion, reply->status, Message(*reply)));
      }
      // A 404 arrives here with an empty table and is cached too, so a kind that was not served at
      // the first lookup stays unserved for the life of this object. The failures above return
      // before this and are not cached.
      it = versions_.emplace(apiVersion, std::move(kinds)).first;
    }
    const auto found = it->second.find(kind);
    if (found == it->second.end()) return std::optional<Served>();
    return std::optional<Served>(found->second);
  }

 private:
  testhost::KubeRest& rest_;
  // Keyed by apiVersion, then by kind; an empty inner map means the server does not serve that
  // group version.
  std::map<std::string, std::map<std::string, Served>> versions_;
};

// The members of `sent` that `kept` lacks or holds otherwise, each at the
// highest path where they part.
void Compare(const json& sent, const json& kept, const std::string& path, std::vector<std::string>& out) {
  // Only members of `sent` are walked, so defaults the server adds to an object are not reported.
  // A missing member is reported by path alone: sending {"spec":{"a":1}} and getting {"spec":{}}
  // back yields "spec.a".
  if (sent.is_object() && kept.is_object()) {
    for (const auto& [key, value] : sent.items()) {
      const std::string member = path.empty() ? key : path + "." + key;
      const auto it = kept.find(key);
      if (it == kept.end()) {
        out.push_back(member);
      } else {
        Compare(value, *it, member, out);
      }
    }
    return;
  }
  // Arrays of equal length are compared by position, giving paths like "spec.ports[0].name". With
  // different lengths the positions no longer correspond, so the whole array is reported once by
  // the line below.
  if (sent.is_array() && kept.is_array() && sent.size() == kept.size()) {
    for (std::size_t k = 0; k < sent.size(); ++k) Compare(sent[k], kept[k], Sprintf("%s[%d]", path, k), out);
    return;
  }
  if (sent != kept) out.push_back(Sprintf("%s (sent %s, kept %s)", path, sent.dump(), kept.dump()));
}

}  // namespace

// WriteStatuses looks up created objects by this exact string, so its form has to stay the same
// for the fixture and for the report. A namespaced object reads "Cluster ns/name", a
// cluster-scoped one "Namespace name".
std::string ObjectName(const json& object) {
  const std::string ns = MetadataString(object, "namespace");
  return Str(object, "kind") + " " + (ns.empty() ? "" : ns + "/") + MetadataString(object, "name");
}

std::vector<std::string> YamlFilesIn(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  // Subdirectories are not entered and other extensions, ".yml" included, are skipped. With the
  // error code passed, a directory that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file() && entry.path().extension() == ".yaml") files.push_back(entry.path().string());
  }
  // Directory iteration has no defined order; sorting makes the load order the same on every
  // machine.
  std::sort(files.begin(), files.end());
  return files;
}

Result<std::vector<json>> ReadObjectFiles(const std::vector<std::string>& paths) {
  std::vector<json> objects;
  for (const auto& path : paths) {
    Status read = fake::ReadDocuments(path, [&](nlohmann::ordered_json&& doc, int) -> Status {
      // The reader hands over ordered_json, a different type from the json used here; dumping and
      // parsing again converts it, and member order is lost on the way.
      objects.push_back(json::parse(doc.dump()));
      return {};
    });
    if (!read) return Fail(Wrapf(read.error(), "reading %s", path));
  }
  return objects;
}

// Labels each definition with its provider and points its version conversion at the given webhook.
// Groups outside the table are labelled "cluster-api" and get no contract version labels. Missing
// metadata or labels are created by the non-const operator[].
void AsClusterApiInstallsThem(std::vector<json>& definitions, const std::string& webhookUrl,
                              const std::string& caBundle) {
  struct Provider {
    const char* group;
    const char* name;
  };
  static constexpr Provider kProviders[] = {
      {"bootstrap.cluster.x-k8s.io", "bootstrap-kubeadm"},
      {"controlplane.cluster.x-k8s.io", "control-plane-kubeadm"},
  };
  for (json& definition : definitions) {
    const std::string group = definition["spec"].value("group", "");
    const Provider* provider = nullptr;
    for (const Provider& p : kProviders) {
      if (group == p.group) provider = &p;
    }
    json& labels = definition["metadata"]["labels"];
    labels["cluster.x-k8s.io/provider"] = provider != nullptr ? provider->name : "cluster-api";
    if (provider != nullptr) {
      labels["cluster.x-k8s.io/v1beta1"] = "v1beta1";
      labels["cluster.x-k8s.io/v1beta2"] = "v1beta2";
    }
    // Replaces any conversion the definition came with. The API carries caBundle as base64 of the
    // PEM bytes, hence the encoding.
    definition["spec"]["conversion"] = {
        {"strategy", "Webhook"},
        {"webhook",
         {{"conversionReviewVersions", {"v1"}},
          {"clientConfig", {{"url", webhookUrl}, {"caBundle", EncodeBase64(caBundle)}}}}},
    };
  }
}

// Cuts each definition down to v1beta1, so that the server has no other version to convert to or
// from. One that lacks v1beta1, or has a single version, is left as it is.
void ServeV1beta1Only(std::vector<json>& definitions) {
  for (json& definition : definitions) {
    json& versions = definition["spec"]["versions"];
    bool hasV1beta1 = false;
    for (const json& v : versions) hasV1beta1 |= v.value("name", "") == "v1beta1";
    if (!hasV1beta1 || versions.size() < 2) continue;
    json kept = json::array();
    for (json& v : versions) {
      if (v.value("name", "") != "v1beta1") continue;
      // A definition must have exactly one storage version. If v1beta2 held that role, dropping it
      // would leave none and the server would refuse the definition, so v1beta1 takes it over.
      v["storage"] = true;
      v["served"] = true;
      kept.push_back(v);
    }
    versions = kept;
  }
}

// Creates all definitions first and then waits for each in turn, so the server works on them side
// by side. `limit` covers the whole wait, not each definition. Every definition needs spec and
// spec.names, since the const operator[] used here does not create them.
Status InstallDefinitions(testhost::KubeRest& rest, const std::vector<json>& definitions,
                          std::chrono::seconds limit) {
  const std::string base = "/apis/apiextensions.k8s.io/v1/customresourcedefinitions";
  for (const json& definition : definitions) {
    auto reply = rest.Post(base, definition);
    if (!reply) return Fail(reply.error());
    // 409 means the definition is already there; it is left as it stands and waited for like the
    // others.
    if (reply->status != 201 && reply->status != 409) {
      return Fail(Errorf("creating the definition %s answered %d: %s", MetadataString(definition, "name"),
                         reply->status, Message(*reply)));
    }
  }
  const auto deadline = Clock::now() + limit;
  for (const json& definition : definitions) {
    const std::string name = MetadataString(definition, "name");
    const json& spec = definition["spec"];
    const std::string group = spec.value("group", "");
    const std::string plural = spec["names"].value("plural", "");
    std::string waitingFor = "established";
    for (;;) {
      bool ready = false;
      auto reply = rest.Get(base + "/" + name);
      if (!reply) return Fail(reply.error());
      for (const json& c : reply->body.value("status", json::object()).value("conditions", json::array())) {
        if (Str(c, "type") == "Established" && Str(c, "status") == "True") ready = true;
      }
      // Established alone is not enough: discovery may list the resource a little later, and
      // KindTable would remember its absence. So each served version must list the plural name
      // before the definition counts as ready.
      if (ready) {
        waitingFor = "served";
        for (const json& v : spec.value("versions", json::array())) {
          if (!v.value("served", false)) continue;
          auto listed = rest.Get(VersionPath(group, Str(v, "name")));
          if (!listed) return Fail(listed.error());
          bool found = false;
          for (const json& r : listed->body.value("resources", json::array())) found |= Str(r, "name") == plural;
          ready &= found;
        }
      }
      if (ready) break;
      // Checked after a poll, so each definition is looked at least once even when earlier ones
      // used up the time.
      if (Clock::now() > deadline) {
        return Fail(Errorf("the definition %s was not %s within %d s", name, waitingFor, limit.count()));
      }
      std::this_thread::sleep_for(kPollEvery);
    }
  }
  return {};
}

// Namespaces go first, then rounds of objects whose owners are settled, then patches for
// references that had to be left out. `connections` counts `rest` itself, so 1 or less creates
// everything one by one.
Result<LoadReport> LoadObjects(testhost::KubeRest& rest, const std::vector<json>& objects, int connections) {
  LoadReport report;
  KindTable kinds(rest);
  // Guards the report, the kind table and `settled` while the objects of
  // one round are created by several clients.
  std::mutex mu;

  std::set<std::string> fixtureUids;
  for (const json& o : objects) {
    if (auto uid = MetadataString(o, "uid"); !uid.empty()) fixtureUids.insert(uid);
  }
  std::set<std::string> settled;  // fixture UIDs created or refused

  // The references of `object` with fixture UIDs mapped to the server's;
  // `leaveOut` drops those that name a fixture UID not created yet.
  auto references = [&](const json& object, bool leaveOut) {
    json out = json::array();
    for (json ref : object["metadata"].value("ownerReferences", json::array())) {
      const std::string uid = Str(ref, "uid");
      // A UID without a mapping is passed on unchanged: its owner lies outside the fixture, was
      // refused, or was there already but could not be read back.
      if (auto mapped = report.uids.find(uid); mapped != report.uids.end()) {
        ref["uid"] = mapped->second;
      } else if (leaveOut && fixtureUids.contains(uid) && !settled.contains(uid)) {
        continue;
      }
      out.push_back(std::move(ref));
    }
    return out;
  };

  // An object created without some of its owner references, to be patched once the rest are known.
  struct Deferred {
    json object;
    std::string path;   // of the created object
    std::size_t index;  // in report.objects
  };
  std::vector<Deferred> patchLater;

  // Creates one object with `client`; its references are resolved as far
  // as they can be. Only the requests run outside the lock.
  auto create = [&](testhost::KubeRest& client, const json& original, bool leaveOut) -> Status {
    const std::string name = ObjectName(original);
    const std::string fixtureUid = MetadataString(original, "uid");
    // Refused objects are settled as well; otherwise their dependents would be held back waiting
    // for an owner that never comes.
    auto markSettled = [&] {
      if (!fixtureUid.empty()) settled.insert(fixtureUid);
    };
    std::unique_lock<std::mutex> lock(mu);
    auto served = kinds.Find(Str(original, "apiVersion"), Str(original, "kind"));
    if (!served) return Fail(served.error());
    const std::string kindKey = SplitAPIVersion(Str(original, "apiVersion")).first + "/" + Str(original, "kind");
    if (*served) report.servedKinds[kindKey] = (*served)->namespaced;
    if (!*served) {
      // Status 0 marks a refusal decided from discovery, with no create sent.
      report.refused.push_back({name, 0, "the server serves no kind " + Str(original, "kind") + " in " +
                                             Str(original, "apiVersion")});
      markSettled();
      return {};
    }
    json object = original;
    for (const char* key : kServerSetMetadata) object["metadata"].erase(key);
    json refs = references(original, leaveOut);
    // Only `leaveOut` makes the list shorter, so a difference in size means references are still
    // owed and the object needs a patch later.
    const bool partial = refs.size() != original["metadata"].value("ownerReferences", json::array()).size();
    if (refs.empty()) {
      object["metadata"].erase("ownerReferences");
    } else {
      object["metadata"]["ownerReferences"] = refs;
    }
    auto [group, version] = SplitAPIVersion(Str(original, "apiVersion"));
    const bool namespaced = (*served)->namespaced;
    // A namespace written on an object of a cluster-scoped kind is ignored, since its path has no
    // namespace segment.
    const std::string ns = namespaced ? MetadataString(original, "namespace") : "";
    const std::string collection = testhost::ResourcePath(group, version, ns, (*served)->resource);
    lock.unlock();
    auto reply = client.Post(collection, object);
    if (!reply) {
      // A connection the server closed under load: once more on a new one
      // (a create that was taken after all answers 409 and counts as there).
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      reply = client.Post(collection, object);
    }
    if (!reply) return Fail(reply.error());
    std::optional<testhost::RestReply> existing;
    // The 409 body is a Status, not the object, so the UID has to be fetched for dependents to
    // refer to. Without a fixture UID nothing can refer to it, and the request is spared.
    if (reply->status == 409 && !fixtureUid.empty()) {
      auto got = client.Get(collection + "/" + MetadataString(original, "name"));
      if (got && got->status == 200) existing = std::move(*got);
    }
    lock.lock();
    // Settling and mapping the UID happen under one hold of the lock, so no other client sees the
    // owner settled but its new UID missing.
    markSettled();
    if (reply->status == 409) {
      report.existed.push_back(name);
      if (existing) report.uids[fixtureUid] = MetadataString(existing->body, "uid");
      return {};
    }
    if (reply->status != 201) {
      report.refused.push_back({name, reply->status, Message(*reply)});
      return {};
    }
    report.created.push_back(name);
    if (!fixtureUid.empty()) report.uids[fixtureUid] = MetadataString(reply->body, "uid");
    const std::string path = collection + "/" + MetadataString(original, "name");
    report.objects.push_back({name, path, group, Str(original, "kind"), ns, MetadataString(original, "name"),
                              MetadataString(reply->body, "uid"), namespaced, refs});
    // The index stays valid because report.objects is only appended to; a pointer could dangle
    // when the vector grows.
    if (partial) patchLater.push_back({original, path, report.objects.size() - 1});
    lock.unlock();
    // What the server kept of what was sent (owner references aside: they
    // are compared once complete).
    json sent = object, kept = reply->body;
    sent["metadata"].erase("ownerReferences");
    kept["metadata"].erase("ownerReferences");
    std::vector<std::string> members;
    Compare(sent, kept, "", members);
    if (!members.empty()) {
      lock.lock();
      report.changed.push_back({name, std::move(members)});
    }
    return {};
  };

  // Creates `batch` (objects whose owners are settled), spread over the
  // clients; the first failure to reach the server fails it.
  std::vector<std::unique_ptr<testhost::KubeRest>> clients;
  // One client for each extra thread; the calling thread works with `rest`.
  for (int k = 1; k < connections; ++k) clients.push_back(std::make_unique<testhost::KubeRest>(rest.Address()));
  auto createAll = [&](const std::vector<const json*>& batch) -> Status {
    if (clients.empty() || batch.size() < 2) {
      for (const json* o : batch) {
        if (Status s = create(rest, *o, false); !s) return s;
      }
      return {};
    }
    std::atomic<std::size_t> next{0};
    std::optional<Error> failed;
    auto work = [&](testhost::KubeRest& client) {
      // Each worker draws the next unclaimed index, so no object is created twice and a slow
      // request does not hold up the others. A worker that fails stops drawing, while the rest
      // carry on with the batch.
      for (std::size_t k; (k = next++) < batch.size();) {
        if (Status s = create(client, *batch[k], false); !s) {
          std::lock_guard<std::mutex> lock(mu);
          if (!failed) failed = s.error();
          return;
        }
      }
    };
    std::vector<std::thread> threads;
    for (auto& client : clients) threads.emplace_back(work, std::ref(*client));
    work(rest);
    for (auto& t : threads) t.join();
    // Read without the lock because all workers have been joined.
    if (failed) return Fail(*failed);
    return {};
  };

  // These point into `objects`, which stays unchanged for the whole load.
  std::vector<const json*> pending, namespaces;
  for (const json& o : objects) {
    (Str(o, "kind") == "Namespace" && Str(o, "apiVersion") == "v1" ? namespaces : pending).push_back(&o);
  }
  // An object cannot be created in a namespace that does not exist, and fixtures need not name the
  // namespace as an owner, so the rounds below would not order them.
  if (Status s = createAll(namespaces); !s) return Fail(s.error());
  while (!pending.empty()) {
    std::vector<const json*> ready, waiting;
    for (const json* o : pending) {
      bool owned = true;
      for (const json& ref : (*o)["metadata"].value("ownerReferences", json::array())) {
        const std::string uid = Str(ref, "uid");
        // Only owners from the fixture hold an object back; one that the fixture lacks would never
        // settle. With B owned by A and C owned by B, the rounds are {A}, {B}, {C}.
        if (fixtureUids.contains(uid) && !settled.contains(uid) && uid != MetadataString(*o, "uid")) owned = false;
      }
      (owned ? ready : waiting).push_back(o);
    }
    if (ready.empty()) {
      // Owners that wait on each other: the first goes without the
      // references not yet resolvable.
      if (Status s = create(rest, *waiting.front(), true); !s) return Fail(s.error());
      // Each round thus removes at least one object from `pending`, which is what ends the loop.
      // For A and B owning each other, A goes first without B, B follows in the next round with
      // A's new UID, and A is patched at the end.
      waiting.erase(waiting.begin());
    }
    if (Status s = createAll(ready); !s) return Fail(s.error());
    pending = std::move(waiting);
  }
  for (const Deferred& d : patchLater) {
    // A merge patch replaces an array as a whole, so the full list is sent and not just the
    // missing references. By now every fixture object is settled, so nothing needs leaving out.
    const json refs = references(d.object, false);
    auto reply = rest.MergePatch(d.path, {{"metadata", {{"ownerReferences", refs}}}});
    if (!reply) return Fail(reply.error());
    if (reply->status != 200) {
      report.refused.push_back({ObjectName(d.object) + " (its owner references)", reply->status, Message(*reply)});
    } else {
      // OrphansOf reads the references from the report, so it has to hold the completed list;
      // after a refused patch it keeps the partial one.
      report.objects[d.index].ownerReferences = refs;
    }
  }
  return report;
}

// Needed as a second step because a create drops the status of a kind that has a status
// subresource. Run it after LoadObjects with the same objects. Refusals come back as text; only
// failing to reach the server is an error.
Result<std::vector<std::string>> WriteStatuses(testhost::KubeRest& rest, const std::vector<json>& objects,
                                               const LoadReport& report) {
  std::map<std::string, const LoadedObject*> created;
  for (const LoadedObject& o : report.objects) created[o.name] = &o;
  std::vector<std::string> refused;
  for (const json& object : objects) {
    if (!object.contains("status") || !object["status"].is_object() || object["status"].empty()) continue;
    const auto it = created.find(ObjectName(object));
    // Objects that were refused or already there are skipped, so an existing object's status is
    // not overwritten.
    if (it == created.end()) continue;
    auto reply = rest.MergePatch(it->second->path + "/status", {{"status", object["status"]}});
    if (!reply) return Fail(reply.error());
    // 404: the kind has no status subresource, and its create kept the status.
    if (reply->status != 200 && reply->status != 404) {
      refused.push_back(Sprintf("%s: %d %s", it->first, static_cast<long long>(reply->status), Message(*reply)));
    }
  }
  return refused;
}

// Works out which created objects have lost all their owners, directly or through a chain, without
// asking the server. Objects without owner references are never orphans. An owner counts as
// present only if this load created it and its UID matches, not just its name.
std::vector<LoadedObject> OrphansOf(const LoadReport& report) {
  std::set<std::size_t> gone;
  auto present = [&](const std::string& group, const std::string& kind, const std::string& ns,
                     const std::string& name, const std::string& uid) {
    for (std::size_t k = 0; k < report.objects.size(); ++k) {
      const auto& o = report.objects[k];
      if (!gone.contains(k) && o.group == group && o.kind == kind && o.ns == ns && o.objectName == name &&
          o.uid == uid) {
        return true;
      }
    }
    return false;
  };
  // Removing one object can orphan its dependents, so passes repeat until one finds nothing new.
  // If B, listed before A, is owned by A, and A's owner is missing, pass one removes A and pass
  // two removes B. `gone` only grows, so this ends.
  for (bool more = true; more;) {
    more = false;
    for (std::size_t k = 0; k < report.objects.size(); ++k) {
      const auto& o = report.objects[k];
      if (gone.contains(k) || !o.ownerReferences.is_array() || o.ownerReferences.empty()) continue;
      bool kept = false;
      for (const json& ref : o.ownerReferences) {
        const std::string group = SplitAPIVersion(Str(ref, "apiVersion")).first, kind = Str(ref, "kind");
        const auto served = report.servedKinds.find(group + "/" + kind);
        // The load never found this owner's kind served, so its absence cannot be established and
        // the object counts as kept. The key leaves out the version: a reference may name another
        // version of the same kind.
        if (served == report.servedKinds.end()) {
          kept = true;
          break;
        }
        // A namespaced owner is looked for in the dependent's own namespace, a cluster-scoped one
        // under the empty namespace that LoadObjects recorded for it. One present owner is enough
        // to keep the object.
        if (present(group, kind, served->second ? o.ns : "", Str(ref, "name"), Str(ref, "uid"))) {
          kept = true;
          break;
        }
      }
      if (!kept) {
        gone.insert(k);
        more = true;
      }
    }
  }
  std::vector<LoadedObject> orphans;
  // The set is ordered by index, so orphans come out in the order they were created.
  for (std::size_t k : gone) orphans.push_back(report.objects[k]);
  return orphans;
}

// Created objects appear only as a count; the lists name just what did not go as sent, so an
// uneventful load prints a single line.
std::string DescribeReport(const LoadReport& report) {
  std::ostringstream out;
  out << report.created.size() << " objects created, " << report.existed.size() << " there already, "
      << report.refused.size() << " refused, " << report.changed.size() << " changed\n";
  for (const auto& name : report.existed) out << "  there already: " << name << "\n";
  for (const auto& r : report.refused) out << "  refused: " << r.object << ": " << r.status << " " << r.message << "\n";
  for (const auto& c : report.changed) {
    out << "  changed: " << c.object << ":";
    for (const auto& m : c.members) out << " " << m << ";";
    out << "\n";
  }
  return out.str();
}

}  // namespace cbp::real
