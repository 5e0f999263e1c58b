#include "plugin/restore/restore_cluster_action.h"

#include <functional>
#include <map>
#include <set>

#include "kube/api_client.h"
#include "kube/api_errors.h"
#include "kube/json_patch.h"
#include "kube/paging_guard.h"
#include "plugin/core/action_client_config.h"
#include "plugin/core/cluster_ref.h"
#include "plugin/core/constants.h"
#include "plugin/core/discoverer.h"
#include "plugin/core/whole_object_read.h"
#include "plugin/framework/item_json.h"
#include "plugin/restore/owner_links.h"
#include "plugin/restore/restore_operation.h"

namespace cbp::restore {

using nlohmann::json;

namespace {

// Page size of the lists a round reads: the round reads each resource of a
// namespace whole, so pages are large.
constexpr long long kRoundPageSize = 5000;

// Objects named in a description, at most.
constexpr std::size_t kNamedInDescription = 5;

// How often discovery is read again while a group does not answer it.
constexpr std::chrono::seconds kPartialDiscoveryRetry{1};

// The longest reason written into a failure annotation of a Cluster.
constexpr std::size_t kMaxFailureReasonBytes = 1024;

const json& MemberOf(const json& object, const char* key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(key);
  return found != object.end() ? *found : kNull;
}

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

// The value that marks the objects of this restore as awaiting their owners.
std::string MarkerOf(const json& restore) {
  const json& meta = MemberOf(restore, "metadata");
  for (const char* key : {"uid", "name"}) {
    if (std::string value = core::StringMember(meta, key); IsLabelValue(value)) return value;
  }
  return "restore";
}

// The key under which the calls of one restore share their reads.
std::string RoundKey(const json& restore) {
  const json& meta = MemberOf(restore, "metadata");
  return core::StringMember(meta, "namespace") + "/" + core::StringMember(meta, "name") + "/" + core::StringMember(meta, "uid");
}

// Where the restore puts objects of namespace `ns`.
std::string MapNamespace(const json& restore, const std::string& ns) {
  if (ns.empty()) return ns;
  const std::string mapped = core::StringMember(MemberOf(MemberOf(restore, "spec"), "namespaceMapping"), ns.c_str());
  return mapped.empty() ? ns : mapped;
}

// The annotation key under which the failure of one object is recorded on
// its Cluster: one key an object, so that objects failing at once do not
// contend for one value.
std::string FailureAnnotationKey(const RestoreOperation& op) {
  const std::size_t hash = std::hash<std::string>{}(op.Group + "|" + ObjectText(op));
  return core::kOwnersFailedAnnotationPrefix + Sprintf("%016x", static_cast<unsigned long long>(hash));
}

// The merge patch that records on a Cluster that `op`'s object failed, `why`.
std::string FailureRecord(const RestoreOperation& op, const std::string& why) {
  return json({{"metadata", {{"annotations", {{FailureAnnotationKey(op), why}}}}}}).dump();
}

// Whether a write refused with `err` will be refused again: not allowed
// (403), or not valid (422, an admission's or the schema's refusal).
bool RefusesForGood(const Error& err) { return kube::IsForbidden(err) || kube::IsInvalid(err); }

// The resource of a kind, in the version the server prefers.
struct ResourceInfo {
  kube::GroupVersionResource gvr;
  bool namespaced = true;
};

// What looking a group and kind up in this round's discovery came to.
struct Resolved {
  std::optional<ResourceInfo> resource;  // set: the server serves it
  std::string unavailable;               // else, when set: its group did not answer discovery, why
};

using KindIndex = std::map<std::pair<std::string, std::string>, ResourceInfo>;

// The discovery of a round: the served kinds, and the groups that did not
// answer.
struct RoundDiscovery {
  long long period = 0;  // when it was read, in periods of kPartialDiscoveryRetry
  KindIndex kinds;
  std::map<std::string, std::string> failedGroups;
  std::vector<kube::APIResourceList> lists;
};

// Name to UID of the objects of one resource in one namespace.
using NameIndex = std::map<std::string, std::string, std::less<>>;

// An object that carries this restore's awaiting mark, as the round's scan
// found it.
struct AwaitingObject {
  std::string group, kind, name;
  std::string text;  // "Kind namespace/name"
  BelongingFacts facts;
};

// The awaiting objects by namespace, and the lists the scan had to skip.
struct AwaitingScan {
  std::multimap<std::string, AwaitingObject> byNamespace;
  std::vector<std::string> skipped;  // "resource: why"
};

// Which Clusters each awaiting object of one namespace belongs to, by its text.
using Belonging = std::map<std::string, std::set<std::string>>;

bool Has(const std::vector<std::string>& verbs, std::string_view verb) {
  return std::find(verbs.begin(), verbs.end(), verb) != verbs.end();
}

// The owners an object names, as the owner chain is followed.
std::vector<OwnerHop> HopsOf(const std::vector<BackedUpOwner>& owners) {
  std::vector<OwnerHop> hops;
  for (const BackedUpOwner& owner : owners) hops.push_back({GroupOf(owner.APIVersion), owner.Kind, owner.Name});
  return hops;
}

std::string ClusterLabelOf(const json& meta) {
  return core::StringMember(MemberOf(meta, "labels"), std::string(core::kClusterNameLabel).c_str());
}

// The owners a live object names: its owner references, and, while it
// awaits them, the backed-up ones it carries.
std::vector<OwnerHop> LiveOwnerHops(const json& meta) {
  std::vector<OwnerHop> hops;
  const json& refs = MemberOf(meta, "ownerReferences");
  if (refs.is_array()) {
    for (const json& ref : refs) {
      hops.push_back({GroupOf(core::StringMember(ref, "apiVersion")), core::StringMember(ref, "kind"),
                      core::StringMember(ref, "name")});
    }
  }
  const std::string carried = core::StringMember(MemberOf(meta, "annotations"), core::kBackedUpOwnersAnnotation.c_str());
  if (!carried.empty()) {
    if (Result<std::vector<BackedUpOwner>> owners = DecodeOwnersAnnotation(carried)) {
      for (OwnerHop& hop : HopsOf(*owners)) hops.push_back(std::move(hop));
    }
  }
  return hops;
}

// The reads of one call, shared with the other calls of the same round
// through the round's snapshot.
class Round {
 public:
  Round(FieldLogger logger, std::shared_ptr<kube::ApiClient> client,
        std::shared_ptr<core::BackupSnapshot> snapshot, const kube::ClientConfig& config)
      : logger_(std::move(logger)), client_(client), discoverer_(client, std::move(snapshot), config) {}

  kube::ApiClient& Client() { return *client_; }
  const FieldLogger& Logger() const { return logger_; }

  // Discovery that carries on past the groups that do not answer. While
  // a group does not, discovery is read again every kPartialDiscoveryRetry,
  // so that its objects are looked for again soon.
  Result<std::shared_ptr<const RoundDiscovery>> Discovery() {
    const auto read = [&]() -> Result<RoundDiscovery> { return fetchDiscovery(); };
    Result<std::shared_ptr<const RoundDiscovery>> first = discoverer_.Shared<RoundDiscovery>("discovery", read);
    if (!first || (*first)->failedGroups.empty()) return first;
    const long long period = std::chrono::steady_clock::now().time_since_epoch() / kPartialDiscoveryRetry;
    if ((*first)->period == period) return first;
    return discoverer_.Shared<RoundDiscovery>(Sprintf("discovery|%d", period), read);
  }

  Result<Resolved> Resolve(const std::string& group, const std::string& kind) {
    Result<std::shared_ptr<const RoundDiscovery>> discovery = Discovery();
    if (!discovery) return Fail(Wrapf(discovery.error(), "failed to read the served resources"));
    Resolved resolved;
    if (const auto found = (*discovery)->kinds.find({group, kind}); found != (*discovery)->kinds.end()) {
      resolved.resource = found->second;
    } else if (const auto failed = (*discovery)->failedGroups.find(group); failed != (*discovery)->failedGroups.end()) {
      resolved.unavailable = Sprintf("the API group %q did not answer discovery: %s", group, failed->second);
    }
    return resolved;
  }

  // The objects of `resource` in `ns` ("" for a cluster-scoped resource).
  Result<std::shared_ptr<const NameIndex>> Names(const ResourceInfo& resource, const std::string& ns) {
    const std::string where = resource.namespaced ? ns : std::string();
    return discoverer_.Shared<NameIndex>(
        Sprintf("names|%s|%s", resource.gvr.String(), where), [&]() -> Result<NameIndex> {
          NameIndex names;
          kube::ListOptions options;
          options.Limit = kRoundPageSize;
          Status listed = kube::ReadPages(
              std::move(options),
              [&](const kube::ListOptions& at) -> Result<std::string> {
                Result<kube::MetadataPage> page = client_->ListMetadata(resource.gvr, where, at);
                if (!page) return Fail(page.error());
                for (kube::ObjectMeta& object : page->Items) names.emplace(std::move(object.Name), std::move(object.UID));
                return std::move(page->Continue);
              },
              [&] { names.clear(); });
          if (!listed) return Fail(Wrapf(listed.error(), "failed to list resource %q", resource.gvr.String()));
          return names;
        });
  }

  // An object of `group` and `kind` named `name` in `ns`, looked for in
  // this round's lists.
  struct Lookup {
    std::string uid;          // found: its UID
    std::string apiVersion;   // found: the version it was found under
    std::string notYet;       // not found yet: its group did not answer, why
    std::string leftOut;      // never to be found here: why (a warning)
  };
  Result<Lookup> Find(const std::string& group, const std::string& kind, const std::string& ns,
                      const std::string& name) {
    Result<Resolved> resolved = Resolve(group, kind);
    if (!resolved) return Fail(resolved.error());
    Lookup lookup;
    if (!resolved->resource) {
      lookup.notYet = resolved->unavailable;
      return lookup;
    }
    if (ns.empty() && resolved->resource->namespaced) {
      lookup.leftOut = Sprintf("%s is namespaced and cannot own a cluster-scoped object", kind);
      return lookup;
    }
    Result<std::shared_ptr<const NameIndex>> names = Names(*resolved->resource, ns);
    if (!names) return Fail(names.error());
    if (const auto found = (*names)->find(name); found != (*names)->end()) {
      lookup.uid = found->second;
      lookup.apiVersion = kube::APIVersionString(resolved->resource->gvr.Group, resolved->resource->gvr.Version);
    }
    return lookup;
  }

  // What deciding which Clusters an object belongs to reads of the live
  // object `hop` in `ns`; nullopt when it is not there or cannot be read.
  std::optional<BelongingFacts> LiveFacts(const OwnerHop& hop, const std::string& ns) {
    Result<std::shared_ptr<const std::optional<BelongingFacts>>> facts = discoverer_.Shared<std::optional<BelongingFacts>>(
        Sprintf("facts|%s|%s|%s|%s", hop.Group, hop.Kind, ns, hop.Name),
        [&]() -> Result<std::optional<BelongingFacts>> {
          Result<Resolved> resolved = Resolve(hop.Group, hop.Kind);
          if (!resolved || !resolved->resource) return std::optional<BelongingFacts>();
          Result<json> live = client_->Get(resolved->resource->gvr, resolved->resource->namespaced ? ns : "", hop.Name);
          if (!live) return std::optional<BelongingFacts>();
          const json& meta = MemberOf(*live, "metadata");
          return std::optional<BelongingFacts>(BelongingFacts{ClusterLabelOf(meta), LiveOwnerHops(meta)});
        });
    if (!facts) return std::nullopt;
    return **facts;
  }

  // Every namespaced object that carries this restore's awaiting mark. A
  // resource whose list fails is skipped, and named.
  Result<std::shared_ptr<const AwaitingScan>> Awaiting(const std::string& marker) {
    return discoverer_.Shared<AwaitingScan>("awaiting|" + marker, [&]() -> Result<AwaitingScan> {
      Result<std::shared_ptr<const RoundDiscovery>> discovery = Discovery();
      if (!discovery) return Fail(discovery.error());
      AwaitingScan scan;
      kube::ListOptions options;
      options.LabelSelector = core::kAwaitingOwnersLabel + "=" + marker;
      options.Limit = kRoundPageSize;
      for (const kube::APIResourceList& list : (*discovery)->lists) {
        Result<kube::GroupVersion> gv = kube::ParseGroupVersion(list.GroupVersion);
        if (!gv) continue;
        for (const kube::APIResource& resource : list.Resources) {
          if (!resource.Namespaced || !Has(resource.Verbs, "list") || !Has(resource.Verbs, "patch")) continue;
          const kube::GroupVersionResource gvr{gv->Group, gv->Version, resource.Name};
          if (Status listed = scanResource(gvr, resource.Kind, options, scan); !listed) {
            if (kube::IsNotFound(listed.error())) continue;  // gone since discovery
            logger_.Warnf("the objects of %q awaiting their owners are not checked this round: %s",
                          gvr.GR().String(), listed.error().Text());
            scan.skipped.push_back(Sprintf("%s (%s)", gvr.GR().String(), listed.error().Text()));
          }
        }
      }
      return scan;
    });
  }

  // Which Clusters each awaiting object of `ns` belongs to.
  Result<std::shared_ptr<const Belonging>> BelongingIn(const std::string& marker, const std::string& ns) {
    return discoverer_.Shared<Belonging>("belonging|" + marker + "|" + ns, [&]() -> Result<Belonging> {
      Result<std::shared_ptr<const AwaitingScan>> scan = Awaiting(marker);
      if (!scan) return Fail(scan.error());
      const auto [from, to] = (*scan)->byNamespace.equal_range(ns);
      std::map<OwnerHop, const AwaitingObject*> awaiting;
      for (auto at = from; at != to; ++at) {
        awaiting.emplace(OwnerHop{at->second.group, at->second.kind, at->second.name}, &at->second);
      }
      const BelongingLookup lookup = [&](const OwnerHop& hop) -> std::optional<BelongingFacts> {
        if (const auto found = awaiting.find(hop); found != awaiting.end()) return found->second->facts;
        return LiveFacts(hop, ns);
      };
      Belonging belonging;
      for (auto at = from; at != to; ++at) belonging[at->second.text] = ClustersOf(at->second.facts, lookup);
      return belonging;
    });
  }

  // Whether the restore configuration of `ns` turns resuming on.
  Result<bool> ResumeAfterRestore(const std::string& ns) {
    Result<std::shared_ptr<const bool>> on = discoverer_.Shared<bool>("resume|" + ns, [&]() -> Result<bool> {
      const std::string selector = Sprintf("%s,%s=%s", core::kPluginConfigLabel,
                                           core::kPluginKindLabel, core::kRestoreKindLabelValue);
      Result<std::vector<kube::StringPairs>> maps = client_->ListConfigMapData(ns, selector);
      if (!maps) return Fail(Wrapf(maps.error(), "failed to list configmaps"));
      if (maps->empty()) return false;
      const std::string* value = kube::FindValue(maps->front(), core::kResumeAfterRestoreKey);
      if (value == nullptr || value->empty()) return false;
      if (*value == "true") return true;
      if (*value != "false") {
        logger_.Warnf("invalid %s %q in the restore configuration, Clusters stay paused",
                      core::kResumeAfterRestoreKey, *value);
      }
      return false;
    });
    if (!on) return Fail(on.error());
    return **on;
  }

 private:
  Result<RoundDiscovery> fetchDiscovery() {
    Result<kube::PartialDiscovery> found = client_->ServerPreferredResourcesPartial();
    if (!found) return Fail(found.error());
    RoundDiscovery made;
    made.period = std::chrono::steady_clock::now().time_since_epoch() / kPartialDiscoveryRetry;
    for (const kube::APIResourceList& list : found->Lists) {
      Result<kube::GroupVersion> gv = kube::ParseGroupVersion(list.GroupVersion);
      if (!gv) continue;
      for (const kube::APIResource& resource : list.Resources) {
        made.kinds.emplace(std::make_pair(gv->Group, resource.Kind),
                           ResourceInfo{{gv->Group, gv->Version, resource.Name}, resource.Namespaced});
      }
    }
    for (const auto& [group, why] : found->FailedGroups) {
      logger_.Warnf("the API group %q does not answer discovery, its objects are looked for again later: %s", group,
                    why);
    }
    made.failedGroups = std::move(found->FailedGroups);
    made.lists = std::move(found->Lists);
    return made;
  }

  Status scanResource(const kube::GroupVersionResource& gvr, const std::string& kind, kube::ListOptions options,
                      AwaitingScan& scan) {
    std::vector<std::pair<std::string, AwaitingObject>> found;
    Status listed = kube::ReadPages(
        std::move(options),
        [&](const kube::ListOptions& at) -> Result<std::string> {
          Result<kube::ObjectPage> page =
              client_->ListMetadataObjects(gvr, "", at, core::kBackedUpOwnersAnnotation);
          if (!page) return Fail(page.error());
          for (const json& meta : page->Items) {
            AwaitingObject object{gvr.Group, kind, core::StringMember(meta, "name"), "", {}};
            const std::string ns = core::StringMember(meta, "namespace");
            object.text = Sprintf("%s %s/%s", kind, ns, object.name);
            object.facts = {ClusterLabelOf(meta), LiveOwnerHops(meta)};
            found.emplace_back(ns, std::move(object));
          }
          return std::move(page->Continue);
        },
        [&] { found.clear(); });
    if (!listed) return listed;
    for (auto& [ns, object] : found) scan.byNamespace.emplace(ns, std::move(object));
    return {};
  }

  FieldLogger logger_;
  std::shared_ptr<kube::ApiClient> client_;
  core::Discoverer discoverer_;
};

// What putting an object's owner references back came to.
struct PutBack {
  bool missing = false;   // the object does not exist
  bool gone = false;      // it was deleted before its owner references were written
  bool leftAsIs = false;  // it existed before the restore: not ours to change
  std::string notYet;     // an owner cannot be looked for this round: why (nothing written)
  std::vector<BackedUpOwner> owners;  // the backed-up owners it carried
  std::vector<FoundOwner> found;
  std::vector<BackedUpOwner> absent;
  std::vector<std::string> leftOut;   // owners that cannot be one here, with why
  json live;  // the object as written (or read)
};

// Why an object's owner references could not be written, and what is
// known of it then.
struct RelinkFailure {
  Error error;
  json live;                          // the object as last read; null when never read
  std::vector<BackedUpOwner> owners;  // its backed-up owners, when they could be read
};

// "/metadata/labels/<key>", "/metadata/annotations/<key>".
std::string LabelPointer(std::string_view key) { return "/metadata/labels/" + kube::JsonPointerEscape(key); }
std::string AnnotationPointer(std::string_view key) {
  return "/metadata/annotations/" + kube::JsonPointerEscape(key);
}

bool CarriesMark(const json& object, const std::string& marker) {
  return core::StringMember(MemberOf(MemberOf(object, "metadata"), "labels"), core::kAwaitingOwnersLabel.c_str()) ==
         marker;
}

bool CarriesOwnerList(const json& object) {
  return MemberOf(MemberOf(MemberOf(object, "metadata"), "annotations"), core::kBackedUpOwnersAnnotation.c_str())
      .is_string();
}

// The operations that take the restore's mark and owner list off `live`.
json Unmarking(const json& live) {
  json ops = json::array();
  ops.push_back({{"op", "remove"}, {"path", LabelPointer(core::kAwaitingOwnersLabel)}});
  if (CarriesOwnerList(live)) {
    ops.push_back({{"op", "remove"}, {"path", AnnotationPointer(core::kBackedUpOwnersAnnotation)}});
  }
  return ops;
}

std::string ResourceVersionOf(const json& object) {
  return core::StringMember(MemberOf(object, "metadata"), "resourceVersion");
}

// Writes the owner references of `op`'s object: each owner found in the
// target with its UID as read in this round, the mark and the owner list
// removed with them, in one write guarded by the object's resourceVersion.
// A write the object's change refused (409, or a 422 after which the
// object is found changed) is read again and retried; any other refusal
// fails at once with the server's message.
std::expected<PutBack, RelinkFailure> PutOwnersBack(Round& round, const RestoreOperation& op,
                                                    const ResourceInfo& resource, const std::string& marker) {
  PutBack result;
  bool looked = false;
  // A refusal that the next read judges: a 404 or a 422 of the last write.
  std::optional<Error> refused;
  std::string testedVersion;
  for (int attempt = 0; attempt <= kMaxWriteAttempts; ++attempt) {
    Result<json> live = round.Client().Get(resource.gvr, op.Namespace, op.Name);
    if (!live) {
      if (kube::IsNotFound(live.error())) {
        // Gone after a write was tried: deleted meanwhile.
        result.gone = attempt > 0;
        result.missing = !result.gone;
        return result;
      }
      return std::unexpected(RelinkFailure{Wrapf(live.error(), "failed to read %s", ObjectText(op)),
                                           std::move(result.live), std::move(result.owners)});
    }
    if (refused) {
      // The object is there: a 404 was not about it; a 422 whose object did
      // not change was not a failed test of its version.
      if (!kube::IsInvalid(*refused) || ResourceVersionOf(*live) == testedVersion) {
        return std::unexpected(RelinkFailure{*refused, std::move(*live), std::move(result.owners)});
      }
      refused.reset();
    }
    if (attempt == kMaxWriteAttempts) break;
    result.live = std::move(*live);
    if (!op.Marked) return result;  // nothing awaited
    if (!CarriesMark(result.live, marker)) {
      result.leftAsIs = true;
      return result;
    }
    if (!looked) {
      looked = true;
      const std::string carried = core::StringMember(MemberOf(MemberOf(result.live, "metadata"), "annotations"),
                                                       core::kBackedUpOwnersAnnotation.c_str());
      Result<std::vector<BackedUpOwner>> owners =
          carried.empty() ? Result<std::vector<BackedUpOwner>>(Fail(Errorf("the annotation is missing")))
                          : DecodeOwnersAnnotation(carried);
      if (!owners) {
        return std::unexpected(RelinkFailure{
            Wrapf(owners.error(), "failed to read the backed-up owner references of %s from its annotation %s",
                  ObjectText(op), core::kBackedUpOwnersAnnotation),
            std::move(result.live), {}});
      }
      result.owners = std::move(*owners);
      for (const BackedUpOwner& owner : result.owners) {
        Result<Round::Lookup> found = round.Find(GroupOf(owner.APIVersion), owner.Kind, op.Namespace, owner.Name);
        if (!found) {
          return std::unexpected(RelinkFailure{
              Wrapf(found.error(), "failed to look for the owner %s of %s", OwnerText(owner), ObjectText(op)),
              std::move(result.live), std::move(result.owners)});
        }
        if (!found->notYet.empty()) {
          result.notYet = Sprintf("the owner %s cannot be looked for yet: %s", OwnerText(owner), found->notYet);
          return result;
        }
        if (!found->leftOut.empty()) {
          result.leftOut.push_back(Sprintf("%s: %s", OwnerText(owner), found->leftOut));
        } else if (found->uid.empty()) {
          result.absent.push_back(owner);
        } else {
          BackedUpOwner served = owner;
          served.APIVersion = found->apiVersion;
          result.found.push_back({std::move(served), std::move(found->uid)});
        }
      }
    }
    const json& meta = MemberOf(result.live, "metadata");
    const json refs = JoinOwnerReferences(MemberOf(meta, "ownerReferences"), result.found);
    json ops = json::array();
    if (!refs.empty()) ops.push_back({{"op", "add"}, {"path", "/metadata/ownerReferences"}, {"value", refs}});
    for (json& unmark : Unmarking(result.live)) ops.push_back(std::move(unmark));
    testedVersion = ResourceVersionOf(result.live);
    Result<json> written = round.Client().Patch(resource.gvr, op.Namespace, op.Name, kube::PatchType::kJson,
                                                kube::GuardedJsonPatch(testedVersion, std::move(ops)));
    if (written) {
      result.live = std::move(*written);
      return result;
    }
    if (kube::IsConflict(written.error())) continue;  // changed since it was read (a controller adopted it, say)
    const Error err = Wrapf(written.error(), "failed to put back the owner references of %s", ObjectText(op));
    if (kube::IsNotFound(err) || kube::IsInvalid(err)) {
      refused = err;
      continue;
    }
    return std::unexpected(RelinkFailure{err, std::move(result.live), std::move(result.owners)});
  }
  return std::unexpected(RelinkFailure{
      Errorf("failed to put back the owner references of %s: it changed on each of %d attempts", ObjectText(op),
             kMaxWriteAttempts),
      std::move(result.live), std::move(result.owners)});
}

// "a, b, c and 4 more".
std::string NameSome(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t k = 0; k < names.size() && k < kNamedInDescription; ++k) {
    if (k > 0) out += ", ";
    out += names[k];
  }
  if (names.size() > kNamedInDescription) out += Sprintf(" and %d more", names.size() - kNamedInDescription);
  return out;
}

std::string Describe(const RestoreOperation& op, const PutBack& put) {
  if (put.missing) return Sprintf("%s is not in the cluster: nothing to put back", ObjectText(op));
  if (put.gone) return Sprintf("%s was deleted before its owner references were put back", ObjectText(op));
  if (put.leftAsIs) return Sprintf("%s existed before the restore: left as it is", ObjectText(op));
  std::vector<std::string> found, absent;
  for (const FoundOwner& owner : put.found) found.push_back(OwnerText(owner.Owner));
  for (const BackedUpOwner& owner : put.absent) absent.push_back(OwnerText(owner));
  std::string text = Sprintf("owner references of %s put back: %d of %d", ObjectText(op), found.size(),
                             put.owners.size());
  if (!found.empty()) text += " (" + NameSome(found) + ")";
  if (!absent.empty()) {
    text += "; owners absent from the cluster (not in the backup, or not restored): " + NameSome(absent);
  }
  if (!put.leftOut.empty()) text += "; owners left out: " + NameSome(put.leftOut);
  return text;
}

// An object a Cluster names: group, kind, namespace and name, and what it is to the Cluster.
struct NamedObject {
  std::string group, kind, ns, name, role;
};

// The objects the Cluster `live` names that must exist: its infrastructure,
// its control plane and its class, read by the Cluster's version.
std::vector<NamedObject> ObjectsNamedBy(const json& live) {
  std::vector<NamedObject> named;
  const std::string ns = core::StringMember(MemberOf(live, "metadata"), "namespace");
  const json& spec = MemberOf(live, "spec");
  for (const auto& [member, role] : {std::pair{"infrastructureRef", "infrastructure"},
                                     std::pair{"controlPlaneRef", "control plane"}}) {
    const json& ref = MemberOf(spec, member);
    if (!ref.is_object()) continue;
    // v1beta2 names the group, v1beta1 the API version (and maybe a namespace).
    std::string group = ref.contains("apiGroup") ? core::StringMember(ref, "apiGroup") : GroupOf(core::StringMember(ref, "apiVersion"));
    std::string refNs = core::StringMember(ref, "namespace");
    named.push_back({std::move(group), core::StringMember(ref, "kind"), refNs.empty() ? ns : refNs,
                     core::StringMember(ref, "name"), role});
  }
  const core::ClusterRef cluster = core::ClusterRef::From(live);
  if (!cluster.Class.empty()) {
    named.push_back({"cluster.x-k8s.io", std::string(core::kClusterClassKind), cluster.ClassNamespace,
                     cluster.Class, "class"});
  }
  return named;
}

// Rewrites, in a Cluster about to be restored, each namespace its spec
// names (infrastructureRef, controlPlaneRef, the topology's class) that the
// restore maps elsewhere. Returns whether anything changed.
bool MapClusterNamespaces(json& cluster, const json& restore) {
  bool changed = false;
  auto map = [&](json& holder, const char* key) {
    if (!holder.is_object()) return;
    const auto value = holder.find(key);
    if (value == holder.end() || !value->is_string()) return;
    const std::string from = value->get<std::string>();
    const std::string to = MapNamespace(restore, from);
    if (to == from) return;
    *value = to;
    changed = true;
  };
  if (!cluster.is_object() || !cluster.contains("spec")) return false;
  json& spec = cluster["spec"];
  if (!spec.is_object()) return false;
  for (const char* ref : {"infrastructureRef", "controlPlaneRef"}) {
    if (spec.contains(ref)) map(spec[ref], "namespace");
  }
  if (spec.contains("topology") && spec["topology"].is_object()) {
    json& topology = spec["topology"];
    map(topology, "classNamespace");
    if (topology.contains("classRef")) map(topology["classRef"], "namespace");
  }
  return changed;
}

OperationProgress Done(std::string description, std::string err = "") {
  OperationProgress progress;
  progress.Completed = true;
  progress.Err = std::move(err);
  progress.Description = std::move(description);
  progress.Updated = std::chrono::system_clock::now();
  return progress;
}

OperationProgress Waiting(std::string description) {
  OperationProgress progress;
  progress.Description = std::move(description);
  progress.Updated = std::chrono::system_clock::now();
  return progress;
}

// Takes the restore's mark and owner list off an object whose owner
// references could not be written, where a write still can: its
// operation has ended.
void Unmark(Round& round, const ResourceInfo& resource, const RestoreOperation& op, const json& live) {
  if (!live.is_object()) return;
  Result<json> written =
      round.Client().Patch(resource.gvr, op.Namespace, op.Name, kube::PatchType::kJson,
                           kube::GuardedJsonPatch(ResourceVersionOf(live), Unmarking(live)));
  if (!written) round.Logger().Warnf("the restore's mark stays on %s: %s", ObjectText(op), written.error().Text());
}

// The failures recorded on a Cluster: annotation key to "object: why".
std::map<std::string, std::string> RecordedFailures(const json& cluster) {
  std::map<std::string, std::string> failures;
  const json& annotations = MemberOf(MemberOf(cluster, "metadata"), "annotations");
  if (!annotations.is_object()) return failures;
  for (const auto& [key, value] : annotations.items()) {
    if (key.starts_with(core::kOwnersFailedAnnotationPrefix) && value.is_string()) {
      failures.emplace(key, value.get<std::string>());
    }
  }
  return failures;
}

// Whether the object of `op` is in the target cluster already, read through
// reads shared by the restore's Execute calls.
Result<bool> ExistsInTarget(Round& round, const RestoreOperation& op) {
  Result<Resolved> resolved = round.Resolve(op.Group, op.ObjectKind);
  if (!resolved) return Fail(resolved.error());
  if (!resolved->resource) {
    if (!resolved->unavailable.empty()) return Fail(Errorf("%s", resolved->unavailable));
    return false;  // not served yet: its definition is restored too
  }
  // One list of the resource in the namespace serves every Execute call:
  // an item is listed before it is created, so the list holds it only if
  // it was there before (or a controller made it since, which its create
  // then finds).
  Result<std::shared_ptr<const NameIndex>> names = round.Names(*resolved->resource, op.Namespace);
  if (!names) return Fail(names.error());
  return (*names)->contains(op.Name);
}

// Ends the operation of an object whose owner references could not be
// written, and tells the Clusters it belongs to.
OperationProgress Failed(Round& round, const RestoreOperation& op, const ResourceInfo& resource,
                         const RelinkFailure& failure) {
  const std::string reason = failure.error.Text();
  round.Logger().Warnf("%s", reason);
  if (op.Kind == OperationKind::kCluster) {
    Unmark(round, resource, op, failure.live);
    return Done("", reason + "; it stays paused");
  }
  // The Clusters the object belongs to learn of it from an annotation of
  // theirs, read by their own checks, maybe in another process.
  const json& meta = MemberOf(failure.live, "metadata");
  const BelongingFacts facts{ClusterLabelOf(meta), HopsOf(failure.owners)};
  const std::set<std::string> clusters =
      ClustersOf(facts, [&](const OwnerHop& hop) { return round.LiveFacts(hop, op.Namespace); });
  std::string text = ObjectText(op) + ": " + reason;
  if (text.size() > kMaxFailureReasonBytes) text = text.substr(0, kMaxFailureReasonBytes) + "...";
  bool recorded = true;
  bool retry = false;  // a Cluster not told for a reason that may pass
  Result<Resolved> clusterResource = round.Resolve("cluster.x-k8s.io", "Cluster");
  for (const std::string& cluster : clusters) {
    if (!clusterResource || !clusterResource->resource) {
      // Discovery failed, or left the Cluster's group out for now: try
      // again. A server that serves no Cluster has no Cluster to wait.
      recorded = false;
      retry = !clusterResource || !clusterResource->unavailable.empty();
      break;
    }
    Result<json> written = round.Client().Patch(clusterResource->resource->gvr, op.Namespace, cluster,
                                                kube::PatchType::kMerge, FailureRecord(op, text));
    if (!written && !kube::IsNotFound(written.error())) {
      round.Logger().Warnf("failed to tell the Cluster %s/%s that %s failed: %s", op.Namespace, cluster,
                           ObjectText(op), written.error().Text());
      recorded = false;
      retry = retry || !RefusesForGood(written.error());
    }
  }
  // While a Cluster was not told, the mark keeps it waiting for the object.
  // A Cluster that refuses the write for good fails its own check (it finds
  // itself not writable); one that may take it later is told in the next
  // round, which tries the object again first.
  if (recorded) Unmark(round, resource, op, failure.live);
  if (retry) return Waiting(Sprintf("%s waits to tell its Cluster that it failed: %s", ObjectText(op), reason));
  return Done("", reason);
}

// Checks a restored Cluster whose own owner references are back: what it
// names exists, every object of it has its owners back or failed (it then
// fails too, naming them), and resumes it on request.
OperationProgress CheckCluster(Round& round, const RestoreOperation& op, const ResourceInfo& resource,
                               const json& cluster, const std::string& described, const json& restore,
                               const RestoreObjectSet& relinked, RestoreObjectSet& writable) {
  const FieldLogger& log = round.Logger();
  const std::string marker = MarkerOf(restore);
  const std::map<std::string, std::string> failures = RecordedFailures(cluster);
  // Ends the operation with an error; the Cluster stays paused, without the
  // failures recorded on it.
  auto fail = [&](const std::string& err) {
    if (!failures.empty()) {
      json annotations = json::object();
      for (const auto& [key, why] : failures) annotations[key] = nullptr;
      const json patch = {{"metadata", {{"annotations", std::move(annotations)}}}};
      if (Result<json> cleared = round.Client().Patch(resource.gvr, op.Namespace, op.Name, kube::PatchType::kMerge,
                                                      patch.dump());
          !cleared) {
        log.Warnf("the failures recorded on %s stay: %s", ObjectText(op), cleared.error().Text());
      }
    }
    log.Warnf("%s", err);
    return Done(described, err);
  };

  // What the Cluster names must exist.
  std::vector<std::string> missing;
  for (const NamedObject& named : ObjectsNamedBy(cluster)) {
    Result<Round::Lookup> found = round.Find(named.group, named.kind, named.ns, named.name);
    if (!found) return Waiting(Sprintf("%s waits: %s", ObjectText(op), Wrapf(found.error(), "failed to check it").Text()));
    if (!found->notYet.empty()) {
      return Waiting(Sprintf("%s waits for its %s %s %s/%s: %s", ObjectText(op), named.role, named.kind, named.ns,
                             named.name, found->notYet));
    }
    if (found->uid.empty()) missing.push_back(Sprintf("%s %s %s/%s", named.role, named.kind, named.ns, named.name));
  }
  if (!missing.empty()) {
    return fail(Sprintf("%s names objects that do not exist, and will not come, since every item "
                        "of the restore exists: %s; it stays paused",
                        ObjectText(op), NameSome(missing)));
  }

  // Every object of the Cluster must have its owners back, or have failed.
  Result<std::shared_ptr<const AwaitingScan>> scan = round.Awaiting(marker);
  if (!scan) return Waiting(Sprintf("%s waits: %s", ObjectText(op), Wrapf(scan.error(), "failed to check it").Text()));
  Result<std::shared_ptr<const Belonging>> belonging = round.BelongingIn(marker, op.Namespace);
  if (!belonging) {
    return Waiting(Sprintf("%s waits: %s", ObjectText(op), Wrapf(belonging.error(), "failed to check it").Text()));
  }
  std::set<std::string> failedObjects;
  for (const auto& [key, why] : failures) failedObjects.insert(why.substr(0, why.find(": ")));
  std::vector<std::string> waiting;
  for (const auto& [object, clusters] : **belonging) {
    if (!clusters.contains(op.Name) || failedObjects.contains(object) || relinked.Contains(marker, object)) continue;
    waiting.push_back(object);
  }
  std::string unchecked;
  if (!(*scan)->skipped.empty()) {
    unchecked = Sprintf("; not checked, as their lists failed: %s", NameSome((*scan)->skipped));
  }
  if (!waiting.empty()) {
    // An object that fails tells the Cluster with a write to it: a Cluster
    // that refuses that write would wait for it until the restore times out,
    // and could not be resumed either. The server is asked once per process
    // whether it would take such a write (a dry run).
    if (!writable.Contains(marker, ObjectText(op))) {
      const Status probe = round.Client().DryRunPatch(resource.gvr, op.Namespace, op.Name, kube::PatchType::kMerge,
                                                      FailureRecord(op, ObjectText(op) + ": probe"));
      if (!probe && RefusesForGood(probe.error())) {
        return fail(Sprintf("%s stays paused: it cannot be written, so neither the failure of one of its objects "
                            "can be recorded on it nor can it be resumed: %s",
                            ObjectText(op), probe.error().Text()));
      }
      if (probe) writable.Add(marker, ObjectText(op));
    }
    OperationProgress progress = Waiting(Sprintf("%s waits for %d of its objects to get their owner references back: %s%s",
                                                 ObjectText(op), waiting.size(), NameSome(waiting), unchecked));
    progress.NTotal = static_cast<std::int64_t>(waiting.size());
    progress.OperationUnits = "objects awaiting their owners";
    return progress;
  }
  if (!failures.empty()) {
    std::vector<std::string> reasons;
    for (const auto& [key, why] : failures) reasons.push_back(why);
    return fail(Sprintf("%s stays paused: the owner references of %d of its objects could not be put back: %s",
                        ObjectText(op), failures.size(), NameSome(reasons)));
  }

  Result<bool> resume = round.ResumeAfterRestore(core::StringMember(MemberOf(restore, "metadata"), "namespace"));
  if (!resume) return Done("", Wrapf(resume.error(), "failed to read the restore configuration").Text());
  if (!*resume) {
    const std::string text = Sprintf("%s checked: every object it needs is back; it stays paused "
                                     "(resuming after restore is off)%s", ObjectText(op), unchecked);
    log.Infof("%s", text);
    return Done(text);
  }
  const json& annotations = MemberOf(MemberOf(cluster, "metadata"), "annotations");
  const bool pausedBefore = core::StringMember(annotations, core::kPausedBeforeBackupAnnotation.c_str()) == "true";
  json patch = {{"metadata", {{"annotations", {{core::kMustIncludeAdditionalItemsAnnotation, nullptr}}}}}};
  if (pausedBefore) {
    patch["metadata"]["annotations"][core::kPausedBeforeBackupAnnotation] = nullptr;
  } else {
    patch["spec"] = {{"paused", nullptr}};
  }
  Result<json> resumed =
      round.Client().Patch(resource.gvr, op.Namespace, op.Name, kube::PatchType::kMerge, patch.dump());
  if (!resumed) {
    const Error err = Wrapf(resumed.error(), "failed to resume %s", ObjectText(op));
    log.Warnf("%s", err.Text());
    return Done("", err.Text());
  }
  const std::string text =
      pausedBefore ? Sprintf("%s checked; it stays paused, as it was paused before the backup%s", ObjectText(op), unchecked)
                   : Sprintf("%s checked and resumed%s", ObjectText(op), unchecked);
  log.Infof("%s", text);
  return Done(text);
}

}  // namespace

RestoreClusterAction::RestoreClusterAction(FieldLogger logger, kube::ClientConfig config)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      rounds_(std::make_unique<core::SnapshotStore>(core::SnapshotLimits{kRoundIdle, kRoundMaxAge, 4})),
      executeReads_(std::make_unique<core::SnapshotStore>(core::SnapshotLimits{kRoundIdle, kRoundMaxAge, 4})) {}

RestoreClusterAction::~RestoreClusterAction() = default;

Result<ResourceSelector> RestoreClusterAction::AppliesTo() { return ResourceSelector{}; }

Result<RestoreExecuteOutput> RestoreClusterAction::Execute(const json& item, std::string_view itemFromBackup,
                                                           const json& restore) {
  RestoreExecuteOutput out;
  const json& meta = MemberOf(item, "metadata");
  const std::string apiVersion = core::StringMember(item, "apiVersion"), kind = core::StringMember(item, "kind");
  const std::string ns = core::StringMember(meta, "namespace"), name = core::StringMember(meta, "name");
  const std::string group = GroupOf(apiVersion);
  const FieldLogger log = logger_.WithFields({{"kind", kind}, {"namespace", ns}, {"name", name}});

  // A binding's Cluster comes back first: Cluster API deletes a binding
  // whose Cluster does not exist.
  if (group == "addons.cluster.x-k8s.io" && kind == core::kClusterResourceSetBindingKind) {
    std::string cluster = core::StringMember(MemberOf(item, "spec"), "clusterName");
    if (cluster.empty()) cluster = name;
    out.AdditionalItems.push_back({"cluster.x-k8s.io", "clusters", ns, cluster});
  }

  std::vector<BackedUpOwner> owners;
  if (Result<json> backedUp = ParseJsonBounded(itemFromBackup); !backedUp) {
    log.Warnf("the backed-up copy is not JSON (%s): restored without its owner references",
              backedUp.error().Text());
  } else {
    std::vector<std::string> problems;
    owners = ReadBackedUpOwners(*backedUp, problems);
    for (const std::string& problem : problems) {
      log.Warnf("the backed-up copy's %s: left out", problem);
    }
  }
  const bool isCluster = group == "cluster.x-k8s.io" && kind == "Cluster";
  if (!isCluster && (owners.empty() || !ConcernsClusterAPI(item, owners))) return out;

  RestoreOperation op{isCluster ? OperationKind::kCluster : OperationKind::kOwnerReferences,
                      group, kind, MapNamespace(restore, ns), name, !owners.empty()};
  Result<std::string> id = EncodeOperationID(op);
  if (!id) {
    log.Warnf("restored without its owner references: %s", id.error().Text());
    return out;
  }

  // An object that is in the cluster already is not created: the server
  // compares it with the item, which must then be the item as it came.
  if (Result<bool> exists = existsInTarget(op, restore); !exists) {
    log.Warnf("could not tell whether %s exists already, taken as absent: %s", ObjectText(op),
              exists.error().Text());
  } else if (*exists) {
    log.Debugf("%s exists already: left as it is", ObjectText(op));
    return out;
  }

  json updated = item;
  bool changed = isCluster && MapClusterNamespaces(updated, restore);
  if (op.Marked) {
    const std::string carried = EncodeOwnersAnnotation(owners);
    std::size_t annotationBytes = core::kBackedUpOwnersAnnotation.size() + carried.size();
    const json& annotations = MemberOf(meta, "annotations");
    if (annotations.is_object()) {
      for (const auto& [key, value] : annotations.items()) {
        annotationBytes += key.size() + (value.is_string() ? value.get_ref<const std::string&>().size() : 0);
      }
    }
    if (annotationBytes > kMaxAnnotationBytes) {
      log.Warnf("restored without its %d owner references: they do not fit into its annotations (%d bytes of %d)",
                owners.size(), annotationBytes, kMaxAnnotationBytes);
      if (!isCluster) return out;
      op.Marked = false;
      id = EncodeOperationID(op);
      if (!id) return out;
    } else {
      json& labels = updated["metadata"]["labels"];
      if (!labels.is_object()) labels = json::object();
      labels[core::kAwaitingOwnersLabel] = MarkerOf(restore);
      json& kept = updated["metadata"]["annotations"];
      if (!kept.is_object()) kept = json::object();
      kept[core::kBackedUpOwnersAnnotation] = carried;
      changed = true;
    }
  }
  if (changed) out.UpdatedItem = std::move(updated);
  out.OperationID = std::move(*id);
  log.Debugf("awaiting %d owners", owners.size());
  return out;
}

Result<bool> RestoreClusterAction::existsInTarget(const RestoreOperation& op, const json& restore) {
  Result<std::unique_ptr<kube::ApiClient>> client = kube::ApiClient::New(config_);
  if (!client) return Fail(client.error());
  Round round(logger_, std::shared_ptr<kube::ApiClient>(std::move(*client)), executeReads_->Get(RoundKey(restore)),
              config_);
  return ExistsInTarget(round, op);
}

Result<OperationProgress> RestoreClusterAction::Progress(const std::string& operationID,
                                                         const json& restore) {
  Result<RestoreOperation> op = DecodeOperationID(operationID);
  if (!op) return Fail(op.error());
  const FieldLogger log = logger_.WithFields(
      {{"kind", op->ObjectKind}, {"namespace", op->Namespace}, {"name", op->Name}});
  Result<std::unique_ptr<kube::ApiClient>> client = kube::ApiClient::New(config_);
  if (!client) return Fail(client.error());
  Round round(log, std::shared_ptr<kube::ApiClient>(std::move(*client)), rounds_->Get(RoundKey(restore)), config_);
  const std::string marker = MarkerOf(restore);

  Result<Resolved> resolved = round.Resolve(op->Group, op->ObjectKind);
  if (!resolved) return Waiting(Sprintf("%s waits: %s", ObjectText(*op), resolved.error().Text()));
  if (!resolved->resource) {
    if (!resolved->unavailable.empty()) return Waiting(Sprintf("%s waits: %s", ObjectText(*op), resolved->unavailable));
    return Done("", Sprintf("failed to restore %s: the server serves no kind %s in group %q", ObjectText(*op),
                            op->ObjectKind, op->Group));
  }
  const ResourceInfo resource = *resolved->resource;
  std::expected<PutBack, RelinkFailure> put = PutOwnersBack(round, *op, resource, marker);
  if (!put) return Failed(round, *op, resource, put.error());
  if (!put->notYet.empty()) return Waiting(Sprintf("%s waits: %s", ObjectText(*op), put->notYet));
  for (const BackedUpOwner& owner : put->absent) {
    log.Warnf("the owner %s is absent from the cluster: it was not in the backup, or not restored", OwnerText(owner));
  }
  for (const std::string& owner : put->leftOut) log.Warnf("the owner %s: left out", owner);
  const std::string described = Describe(*op, *put);
  if (op->Marked) relinked_.Add(marker, ObjectText(*op));
  if (op->Kind == OperationKind::kOwnerReferences || put->missing || put->gone || put->leftAsIs) {
    if (op->Kind == OperationKind::kCluster && (put->missing || put->gone)) {
      return Done(described, Sprintf("%s was not restored", ObjectText(*op)));
    }
    log.Infof("%s", described);
    return Done(described);
  }
  return CheckCluster(round, *op, resource, put->live, described, restore, relinked_, writableClusters_);
}

Status RestoreClusterAction::Cancel(const std::string& operationID, const json& restore) {
  Result<RestoreOperation> op = DecodeOperationID(operationID);
  if (!op) return Fail(op.error());
  const FieldLogger log = logger_.WithFields(
      {{"kind", op->ObjectKind}, {"namespace", op->Namespace}, {"name", op->Name}});
  log.Infof("operation cancelled: no owner reference is written%s",
            op->Kind == OperationKind::kCluster ? ", the cluster stays paused" : "");
  if (!op->Marked && op->Kind != OperationKind::kCluster) return {};
  Result<std::unique_ptr<kube::ApiClient>> client = kube::ApiClient::New(config_);
  if (!client) return Fail(client.error());
  Round round(log, std::shared_ptr<kube::ApiClient>(std::move(*client)), rounds_->Get(RoundKey(restore)), config_);
  const std::string marker = MarkerOf(restore);
  Result<Resolved> resolved = round.Resolve(op->Group, op->ObjectKind);
  if (!resolved || !resolved->resource) {
    log.Warnf("the restore's marks stay: %s",
              !resolved ? resolved.error().Text()
                        : Sprintf("the server serves no kind %s in group %q", op->ObjectKind, op->Group));
    return {};
  }
  const ResourceInfo& resource = *resolved->resource;
  for (int attempt = 0; attempt < kMaxWriteAttempts; ++attempt) {
    Result<json> live = round.Client().Get(resource.gvr, op->Namespace, op->Name);
    if (!live) return {};
    // The mark and owner list, and on a Cluster the failures recorded on it.
    json ops = CarriesMark(*live, marker) ? Unmarking(*live) : json::array();
    for (const auto& [key, why] : RecordedFailures(*live)) {
      ops.push_back({{"op", "remove"}, {"path", AnnotationPointer(key)}});
    }
    if (ops.empty()) return {};
    Result<json> written = round.Client().Patch(resource.gvr, op->Namespace, op->Name, kube::PatchType::kJson,
                                                kube::GuardedJsonPatch(ResourceVersionOf(*live), std::move(ops)));
    if (written) return {};
    if (!kube::IsConflict(written.error()) && !kube::IsInvalid(written.error())) {
      log.Warnf("the restore's marks stay: %s", written.error().Text());
      return {};
    }
  }
  return {};
}

Result<bool> RestoreClusterAction::AreAdditionalItemsReady(const std::vector<ResourceIdentifier>&,
                                                           const json&) {
  return true;
}

Result<Handler> InitializeRestoreClusterAction(const FieldLogger& logger) {
  Result<kube::ClientConfig> config = core::LoadActionClientConfig(logger, kube::LoadOptions::FromEnvironment());
  if (!config) return Fail(config.error());
  return Handler(std::shared_ptr<RestoreItemActionV2>(std::make_shared<RestoreClusterAction>(logger, std::move(*config))));
}

}  // namespace cbp::restore
