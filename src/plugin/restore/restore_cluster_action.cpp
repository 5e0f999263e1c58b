#include "plugin/restore/restore_cluster_action.h"

#include "kube/api_client.h"
#include "plugin/core/action_client_config.h"
#include "plugin/core/constants.h"
#include "plugin/core/whole_object_read.h"
#include "plugin/framework/item_json.h"
#include "plugin/restore/owner_links.h"
#include "plugin/restore/restore_operation.h"
#include "plugin/restore/restore_record.h"
#include "plugin/restore/restore_round.h"

namespace cbp::restore {

using nlohmann::json;

namespace {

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
