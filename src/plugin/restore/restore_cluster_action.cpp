#include "plugin/restore/restore_cluster_action.h"

#include <map>
#include <set>

#include "kube/api_client.h"
#include "kube/api_errors.h"
#include "kube/json_patch.h"
#include "kube/paging_guard.h"
#include "plugin/action/additional_resources.h"
#include "plugin/action/backup_cluster_action.h"
#include "plugin/action/constants.h"
#include "plugin/action/whole_object_read.h"
#include "plugin/action/discoverer.h"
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
    if (std::string value = action::StringMember(meta, key); IsLabelValue(value)) return value;
  }
  return "restore";
}

// The key under which the Progress calls of one restore share their reads.
std::string RoundKey(const json& restore) {
  const json& meta = MemberOf(restore, "metadata");
  return action::StringMember(meta, "namespace") + "/" + action::StringMember(meta, "name") + "/" + action::StringMember(meta, "uid");
}

// Where the restore puts objects of namespace `ns`.
std::string MapNamespace(const json& restore, const std::string& ns) {
  if (ns.empty()) return ns;
  const std::string mapped = action::StringMember(MemberOf(MemberOf(restore, "spec"), "namespaceMapping"), ns.c_str());
  return mapped.empty() ? ns : mapped;
}

// The resource of a kind, in the version the server prefers.
struct ResourceInfo {
  kube::GroupVersionResource gvr;
  bool namespaced = true;
};
using KindIndex = std::map<std::pair<std::string, std::string>, ResourceInfo>;
// Name to UID of the objects of one resource in one namespace.
using NameIndex = std::map<std::string, std::string, std::less<>>;
// Objects that still await their owners: "Kind namespace/name" by namespace.
using AwaitingIndex = std::multimap<std::string, std::string>;

bool Has(const std::vector<std::string>& verbs, std::string_view verb) {
  return std::find(verbs.begin(), verbs.end(), verb) != verbs.end();
}

// The reads of one Progress or Cancel call, shared with the other calls of
// the same polling round through the round's snapshot.
class Round {
 public:
  Round(FieldLogger logger, std::shared_ptr<kube::ApiClient> client,
        std::shared_ptr<action::BackupSnapshot> snapshot, const kube::ClientConfig& config)
      : logger_(std::move(logger)), client_(client), discoverer_(client, std::move(snapshot), config) {}

  kube::ApiClient& Client() { return *client_; }
  const FieldLogger& Logger() const { return logger_; }

  Result<ResourceInfo> Resolve(const std::string& group, const std::string& kind) {
    Result<std::shared_ptr<const KindIndex>> index =
        discoverer_.Shared<KindIndex>("kinds", [&]() -> Result<KindIndex> {
          Result<std::shared_ptr<const std::vector<kube::APIResourceList>>> lists = discoverer_.Discovery();
          if (!lists) return Fail(lists.error());
          KindIndex made;
          for (const kube::APIResourceList& list : **lists) {
            Result<kube::GroupVersion> gv = kube::ParseGroupVersion(list.GroupVersion);
            if (!gv) continue;
            for (const kube::APIResource& resource : list.Resources) {
              made.emplace(std::make_pair(gv->Group, resource.Kind),
                           ResourceInfo{{gv->Group, gv->Version, resource.Name}, resource.Namespaced});
            }
          }
          return made;
        });
    if (!index) return Fail(Wrapf(index.error(), "failed to read the served resources"));
    const auto found = (*index)->find({group, kind});
    if (found == (*index)->end()) {
      return Fail(Errorf("the server serves no kind %s in group %q", kind, group));
    }
    return found->second;
  }

  // The objects of `resource` in `ns` ("" for a cluster-scoped resource).
  Result<std::shared_ptr<const NameIndex>> Names(const ResourceInfo& resource, const std::string& ns) {
    const std::string where = resource.namespaced ? ns : std::string();
    return discoverer_.Shared<NameIndex>(
        Sprintf("names|%s|%s", resource.gvr.String(), where), [&]() -> Result<NameIndex> {
          NameIndex names;
          kube::ListOptions options;
          options.Limit = kRoundPageSize;
          kube::PagingGuard guard;
          while (true) {
            Result<kube::MetadataPage> page = client_->ListMetadata(resource.gvr, where, options);
            if (!page) return Fail(Wrapf(page.error(), "failed to list resource %q", resource.gvr.String()));
            if (Status ok = guard.Next(page->Continue); !ok) return Fail(ok.error());
            for (kube::ObjectMeta& object : page->Items) names.emplace(std::move(object.Name), std::move(object.UID));
            if (page->Continue.empty()) return names;
            options.Continue = std::move(page->Continue);
          }
        });
  }

  // The UID of the live object `kind` `name` of `group` in `ns`; "" when
  // there is none (or the server does not serve its kind).
  Result<std::string> FindUID(const std::string& group, const std::string& kind,
                              const std::string& ns, const std::string& name) {
    Result<ResourceInfo> resource = Resolve(group, kind);
    if (!resource) return std::string();
    Result<std::shared_ptr<const NameIndex>> names = Names(*resource, ns);
    if (!names) return Fail(names.error());
    const auto found = (*names)->find(name);
    return found == (*names)->end() ? std::string() : found->second;
  }

  // Every namespaced object that carries this restore's awaiting mark.
  Result<std::shared_ptr<const AwaitingIndex>> Awaiting(const std::string& marker) {
    return discoverer_.Shared<AwaitingIndex>("awaiting|" + marker, [&]() -> Result<AwaitingIndex> {
      Result<std::shared_ptr<const std::vector<kube::APIResourceList>>> lists = discoverer_.Discovery();
      if (!lists) return Fail(lists.error());
      const std::string selector = action::kAwaitingOwnersLabel + "=" + marker;
      std::vector<action::ListJob> jobs;
      for (const kube::APIResourceList& list : **lists) {
        Result<kube::GroupVersion> gv = kube::ParseGroupVersion(list.GroupVersion);
        if (!gv) continue;
        for (const kube::APIResource& resource : list.Resources) {
          if (!resource.Namespaced || !Has(resource.Verbs, "list") || !Has(resource.Verbs, "patch")) continue;
          jobs.push_back({{gv->Group, gv->Version, resource.Name},
                          {gv->Group, gv->Version, resource.Kind}, "", selector});
        }
      }
      Result<kube::RecordStore> marked = discoverer_.ListJobs(
          logger_, jobs, nullptr, [](const Error& err) { return action::shouldSkip(&err); });
      if (!marked) return Fail(marked.error());
      AwaitingIndex index;
      for (const kube::ObjectRecord& record : *marked) {
        index.emplace(std::string(record.Namespace),
                      Sprintf("%s %s/%s", record.Kind, record.Namespace, record.Name));
      }
      return index;
    });
  }

  // Whether the restore configuration of `ns` turns resuming on.
  Result<bool> ResumeAfterRestore(const std::string& ns) {
    Result<std::shared_ptr<const bool>> on = discoverer_.Shared<bool>("resume|" + ns, [&]() -> Result<bool> {
      const std::string selector = Sprintf("%s,%s=%s", action::kPluginConfigLabel,
                                           action::kPluginKindLabel, action::kRestoreKindLabelValue);
      Result<std::vector<kube::StringPairs>> maps = client_->ListConfigMapData(ns, selector);
      if (!maps) return Fail(Wrapf(maps.error(), "failed to list configmaps"));
      if (maps->empty()) return false;
      const std::string* value = kube::FindValue(maps->front(), action::kResumeAfterRestoreKey);
      if (value == nullptr || value->empty()) return false;
      if (*value == "true") return true;
      if (*value != "false") {
        logger_.Warnf("invalid %s %q in the restore configuration, Clusters stay paused",
                      action::kResumeAfterRestoreKey, *value);
      }
      return false;
    });
    if (!on) return Fail(on.error());
    return **on;
  }

 private:
  FieldLogger logger_;
  std::shared_ptr<kube::ApiClient> client_;
  action::Discoverer discoverer_;
};

// What putting an object's owner references back came to.
struct PutBack {
  bool missing = false;   // the object does not exist
  bool leftAsIs = false;  // it existed before the restore: not ours to change
  std::vector<FoundOwner> found;
  std::vector<BackedUpOwner> absent;
  json live;  // the object as written (or read)
};

// "/metadata/labels/<key>".
std::string LabelPointer(std::string_view key) { return "/metadata/labels/" + kube::JsonPointerEscape(key); }

bool CarriesMark(const json& object, const std::string& marker) {
  return action::StringMember(MemberOf(MemberOf(object, "metadata"), "labels"), action::kAwaitingOwnersLabel.c_str()) ==
         marker;
}

// Writes the owner references of `op`'s object: each owner found in the
// target with its UID as read in this round, the mark removed with them.
Result<PutBack> PutOwnersBack(Round& round, const RestoreOperation& op, const ResourceInfo& resource) {
  PutBack result;
  bool looked = false;
  for (int attempt = 0; attempt < kMaxWriteAttempts; ++attempt) {
    Result<json> live = round.Client().Get(resource.gvr, op.Namespace, op.Name);
    if (!live) {
      if (kube::IsNotFound(live.error())) {
        result.missing = true;
        return result;
      }
      return Fail(Wrapf(live.error(), "failed to read %s", ObjectText(op)));
    }
    result.live = std::move(*live);
    if (op.Marker.empty()) return result;  // nothing awaited
    if (!CarriesMark(result.live, op.Marker)) {
      result.leftAsIs = true;
      return result;
    }
    if (!looked) {
      looked = true;
      for (const BackedUpOwner& owner : op.Owners) {
        Result<std::string> uid = round.FindUID(GroupOf(owner.APIVersion), owner.Kind, op.Namespace, owner.Name);
        if (!uid) return Fail(Wrapf(uid.error(), "failed to look for the owner %s of %s", OwnerText(owner), ObjectText(op)));
        if (uid->empty()) {
          result.absent.push_back(owner);
        } else {
          result.found.push_back({owner, std::move(*uid)});
        }
      }
    }
    const json& meta = MemberOf(result.live, "metadata");
    const json refs = JoinOwnerReferences(MemberOf(meta, "ownerReferences"), result.found);
    json ops = json::array();
    if (!refs.empty()) ops.push_back({{"op", "add"}, {"path", "/metadata/ownerReferences"}, {"value", refs}});
    ops.push_back({{"op", "remove"}, {"path", LabelPointer(action::kAwaitingOwnersLabel)}});
    Result<json> written = round.Client().Patch(resource.gvr, op.Namespace, op.Name, kube::PatchType::kJson,
                                                kube::GuardedJsonPatch(action::StringMember(meta, "resourceVersion"), std::move(ops)));
    if (written) {
      result.live = std::move(*written);
      return result;
    }
    // Changed since it was read (a controller adopted it, say): read again.
    if (kube::IsConflict(written.error()) || kube::IsInvalid(written.error())) continue;
    return Fail(Wrapf(written.error(), "failed to put back the owner references of %s", ObjectText(op)));
  }
  return Fail(Errorf("failed to put back the owner references of %s: it changed on each of %d attempts",
                     ObjectText(op), kMaxWriteAttempts));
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
  if (put.leftAsIs) return Sprintf("%s existed before the restore: left as it is", ObjectText(op));
  std::vector<std::string> found, absent;
  for (const FoundOwner& owner : put.found) found.push_back(OwnerText(owner.Owner));
  for (const BackedUpOwner& owner : put.absent) absent.push_back(OwnerText(owner));
  std::string text = Sprintf("owner references of %s put back: %d of %d", ObjectText(op), found.size(),
                             op.Owners.size());
  if (!found.empty()) text += " (" + NameSome(found) + ")";
  if (!absent.empty()) {
    text += "; owners absent from the cluster (not in the backup, or not restored): " + NameSome(absent);
  }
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
  const std::string ns = action::StringMember(MemberOf(live, "metadata"), "namespace");
  const json& spec = MemberOf(live, "spec");
  for (const auto& [member, role] : {std::pair{"infrastructureRef", "infrastructure"},
                                     std::pair{"controlPlaneRef", "control plane"}}) {
    const json& ref = MemberOf(spec, member);
    if (!ref.is_object()) continue;
    // v1beta2 names the group, v1beta1 the API version (and maybe a namespace).
    std::string group = ref.contains("apiGroup") ? action::StringMember(ref, "apiGroup") : GroupOf(action::StringMember(ref, "apiVersion"));
    std::string refNs = action::StringMember(ref, "namespace");
    named.push_back({std::move(group), action::StringMember(ref, "kind"), refNs.empty() ? ns : refNs,
                     action::StringMember(ref, "name"), role});
  }
  const action::ClusterRef cluster = action::ClusterRef::From(live);
  if (!cluster.Class.empty()) {
    named.push_back({"cluster.x-k8s.io", std::string(action::kClusterClassKind), cluster.ClassNamespace,
                     cluster.Class, "class"});
  }
  return named;
}

OperationProgress Done(std::string description, std::string err = "") {
  OperationProgress progress;
  progress.Completed = true;
  progress.Err = std::move(err);
  progress.Description = std::move(description);
  progress.Updated = std::chrono::system_clock::now();
  return progress;
}

}  // namespace

RestoreClusterAction::RestoreClusterAction(FieldLogger logger, kube::ClientConfig config)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      rounds_(std::make_unique<action::SnapshotStore>(action::SnapshotLimits{kRoundIdle, kRoundMaxAge, 4})) {}

RestoreClusterAction::~RestoreClusterAction() = default;

Result<ResourceSelector> RestoreClusterAction::AppliesTo() { return ResourceSelector{}; }

Result<RestoreExecuteOutput> RestoreClusterAction::Execute(const json& item, std::string_view itemFromBackup,
                                                           const json& restore) {
  RestoreExecuteOutput out;
  const json& meta = MemberOf(item, "metadata");
  const std::string apiVersion = action::StringMember(item, "apiVersion"), kind = action::StringMember(item, "kind");
  const std::string ns = action::StringMember(meta, "namespace"), name = action::StringMember(meta, "name");
  const std::string group = GroupOf(apiVersion);
  const FieldLogger log = logger_.WithFields({{"kind", kind}, {"namespace", ns}, {"name", name}});

  // A binding's Cluster comes back first: Cluster API deletes a binding
  // whose Cluster does not exist.
  if (group == "addons.cluster.x-k8s.io" && kind == action::kClusterResourceSetBindingKind) {
    std::string cluster = action::StringMember(MemberOf(item, "spec"), "clusterName");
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
                      apiVersion, kind, MapNamespace(restore, ns), name, std::move(owners), ""};
  if (!op.Owners.empty()) {
    op.Marker = MarkerOf(restore);
    out.UpdatedItem = item;
    json& labels = out.UpdatedItem["metadata"]["labels"];
    if (!labels.is_object()) labels = json::object();
    labels[action::kAwaitingOwnersLabel] = op.Marker;
  }
  out.OperationID = EncodeOperationID(op);
  log.Debugf("awaiting %d owners", op.Owners.size());
  return out;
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

  Result<ResourceInfo> resource = round.Resolve(GroupOf(op->APIVersion), op->ObjectKind);
  if (!resource) return Done("", Wrapf(resource.error(), "failed to restore %s", ObjectText(*op)).Text());
  Result<PutBack> put = PutOwnersBack(round, *op, *resource);
  if (!put) {
    log.Warnf("%s", put.error().Text());
    return Done("", put.error().Text());
  }
  for (const BackedUpOwner& owner : put->absent) {
    log.Warnf("the owner %s is absent from the cluster: it was not in the backup, or not restored", OwnerText(owner));
  }
  const std::string described = Describe(*op, *put);
  if (!op->Marker.empty()) {
    std::lock_guard<std::mutex> lock(doneMu_);
    done_.insert(op->Marker + "|" + Sprintf("%s %s/%s", op->ObjectKind, op->Namespace, op->Name));
  }
  if (op->Kind == OperationKind::kOwnerReferences || put->missing || put->leftAsIs) {
    if (op->Kind == OperationKind::kCluster && put->missing) {
      return Done(described, Sprintf("%s was not restored", ObjectText(*op)));
    }
    log.Infof("%s", described);
    return Done(described);
  }

  // A Cluster: what it names must exist, and every object of its namespace
  // (and of its class's) must have its owners back.
  const json& cluster = put->live;
  std::vector<std::string> missing;
  std::set<std::string> namespaces{op->Namespace};
  for (const NamedObject& named : ObjectsNamedBy(cluster)) {
    if (named.role == "class") namespaces.insert(named.ns);
    Result<std::string> uid = round.FindUID(named.group, named.kind, named.ns, named.name);
    if (!uid) return Done("", Wrapf(uid.error(), "failed to check %s", ObjectText(*op)).Text());
    if (uid->empty()) missing.push_back(Sprintf("%s %s %s/%s", named.role, named.kind, named.ns, named.name));
  }
  if (!missing.empty()) {
    const std::string err = Sprintf("%s names objects that do not exist, and will not come, since every item "
                                    "of the restore exists: %s; it stays paused",
                                    ObjectText(*op), NameSome(missing));
    log.Warnf("%s", err);
    return Done(described, err);
  }
  const std::string marker = op->Marker.empty() ? MarkerOf(restore) : op->Marker;
  Result<std::shared_ptr<const AwaitingIndex>> awaiting = round.Awaiting(marker);
  if (!awaiting) return Done("", Wrapf(awaiting.error(), "failed to check %s", ObjectText(*op)).Text());
  std::vector<std::string> waiting;
  {
    std::lock_guard<std::mutex> lock(doneMu_);
    for (const std::string& ns : namespaces) {
      for (auto [at, end] = (*awaiting)->equal_range(ns); at != end; ++at) {
        if (!done_.contains(marker + "|" + at->second)) waiting.push_back(at->second);
      }
    }
  }
  if (!waiting.empty()) {
    OperationProgress progress;
    progress.NTotal = static_cast<std::int64_t>(waiting.size());
    progress.OperationUnits = "objects awaiting their owners";
    progress.Description = Sprintf("%s waits for %d objects to get their owner references back: %s",
                                   ObjectText(*op), waiting.size(), NameSome(waiting));
    progress.Updated = std::chrono::system_clock::now();
    return progress;
  }

  Result<bool> resume = round.ResumeAfterRestore(action::StringMember(MemberOf(restore, "metadata"), "namespace"));
  if (!resume) return Done("", Wrapf(resume.error(), "failed to read the restore configuration").Text());
  if (!*resume) {
    const std::string text = Sprintf("%s checked: every object it needs is back; it stays paused "
                                     "(resuming after restore is off)", ObjectText(*op));
    log.Infof("%s", text);
    return Done(text);
  }
  const json& annotations = MemberOf(MemberOf(cluster, "metadata"), "annotations");
  const bool pausedBefore = action::StringMember(annotations, action::kPausedBeforeBackupAnnotation.c_str()) == "true";
  json patch = {{"metadata", {{"annotations", {{action::kMustIncludeAdditionalItemsAnnotation, nullptr}}}}}};
  if (pausedBefore) {
    patch["metadata"]["annotations"][action::kPausedBeforeBackupAnnotation] = nullptr;
  } else {
    patch["spec"] = {{"paused", nullptr}};
  }
  Result<json> resumed =
      round.Client().Patch(resource->gvr, op->Namespace, op->Name, kube::PatchType::kMerge, patch.dump());
  if (!resumed) {
    const Error err = Wrapf(resumed.error(), "failed to resume %s", ObjectText(*op));
    log.Warnf("%s", err.Text());
    return Done("", err.Text());
  }
  const std::string text =
      pausedBefore ? Sprintf("%s checked; it stays paused, as it was paused before the backup", ObjectText(*op))
                   : Sprintf("%s checked and resumed", ObjectText(*op));
  log.Infof("%s", text);
  return Done(text);
}

Status RestoreClusterAction::Cancel(const std::string& operationID, const json& restore) {
  Result<RestoreOperation> op = DecodeOperationID(operationID);
  if (!op) return Fail(op.error());
  const FieldLogger log = logger_.WithFields(
      {{"kind", op->ObjectKind}, {"namespace", op->Namespace}, {"name", op->Name}});
  log.Infof("operation cancelled: no owner reference is written%s",
            op->Kind == OperationKind::kCluster ? ", the cluster stays paused" : "");
  if (op->Marker.empty()) return {};
  Result<std::unique_ptr<kube::ApiClient>> client = kube::ApiClient::New(config_);
  if (!client) return Fail(client.error());
  Round round(log, std::shared_ptr<kube::ApiClient>(std::move(*client)), rounds_->Get(RoundKey(restore)), config_);
  Result<ResourceInfo> resource = round.Resolve(GroupOf(op->APIVersion), op->ObjectKind);
  if (!resource) {
    log.Warnf("the awaiting mark stays: %s", resource.error().Text());
    return {};
  }
  for (int attempt = 0; attempt < kMaxWriteAttempts; ++attempt) {
    Result<json> live = round.Client().Get(resource->gvr, op->Namespace, op->Name);
    if (!live || !CarriesMark(*live, op->Marker)) return {};
    Result<json> written = round.Client().Patch(
        resource->gvr, op->Namespace, op->Name, kube::PatchType::kJson,
        kube::GuardedJsonPatch(action::StringMember(MemberOf(*live, "metadata"), "resourceVersion"),
                     json::array({{{"op", "remove"}, {"path", LabelPointer(action::kAwaitingOwnersLabel)}}})));
    if (written) return {};
    if (!kube::IsConflict(written.error()) && !kube::IsInvalid(written.error())) {
      log.Warnf("the awaiting mark stays: %s", written.error().Text());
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
  Result<kube::ClientConfig> config = action::LoadActionClientConfig(logger, kube::LoadOptions::FromEnvironment());
  if (!config) return Fail(config.error());
  return Handler(std::shared_ptr<RestoreItemActionV2>(std::make_shared<RestoreClusterAction>(logger, std::move(*config))));
}

}  // namespace cbp::restore
