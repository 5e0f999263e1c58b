// The selective collector: the cluster's dependents in the ownership graph
// and the objects the cluster needs beside them.
#include "plugin/backup/listers.h"

#include "plugin/backup/additional_resources.h"
#include "plugin/backup/cluster_ties.h"
#include "plugin/backup/infrastructure_steps.h"
#include "plugin/core/constants.h"
#include "plugin/core/resource_rules.h"

namespace cbp::backup {
namespace {

Status addClusterDependents(const FieldLogger& logger, const ClusterRef& cluster,
                            const Graph& graph, ResultSet& result) {
  logger.Info("adding dependent resources of cluster...");
  const Node* node = graph.GetNode(cluster.UID);
  if (node == nullptr) return Fail(Errorf("the cluster node(uid: %q) not found", cluster.UID));
  addNodeDependentResourcesToResult(result, *node, reason::kClusterDependent);
  return {};
}

Status addClusterClassDependents(const FieldLogger& logger, const ClusterRef& cluster,
                                 const Graph& graph, Discoverer& discoverer,
                                 const ResourcePredicate& predicate, ResultSet& result) {
  if (!cluster.HasTopology || cluster.Class.empty()) {
    logger.Info("ClusterClass isn't enabled for the cluster, skip adding ClusterClass dependents");
    return {};
  }
  logger.Info("the cluster is a ClusterClass enabled cluster, adding dependent resources of ClusterClass...");
  if (cluster.ClassNamespace != cluster.Namespace) {
    // The class and its templates live in a namespace of their own.
    std::vector<CollectionWarning> warnings;
    Result<kube::RecordStore> records =
        listClusterClassElsewhere(logger, cluster, discoverer, predicate, warnings);
    if (!records) return Fail(records.error());
    for (const auto& record : *records) result.PutCopy(record, reason::kClusterClass);
    for (auto& warning : warnings) result.Warn(std::move(warning));
    return {};
  }
  ListNodeOption option;
  option.Kind = kClusterClassKind;
  option.Name = cluster.Class;
  Result<std::vector<const Node*>> nodes = graph.ListNodes(option);
  if (!nodes) return Fail(Error::Wrap(nodes.error(), "failed to list cluster class nodes"));
  if (nodes->empty()) {
    logger.Warnf("the ClusterClass(%s) node not found", cluster.Class);
    result.Warn({std::string(warning::kClassNotFound), std::string(kClusterClassKind),
                 cluster.ClassNamespace, cluster.Class, "named by the Cluster's topology"});
    return {};
  }
  addNodeDependentResourcesToResult(result, *nodes->front(), reason::kClusterClass);
  return {};
}

Status addClusterResourceSetDependents(const FieldLogger& logger, const ClusterRef& cluster,
                                       const Graph& graph, ResultSet& result) {
  logger.Info("adding dependent resources of ClusterResourceSet...");
  ListNodeOption option;
  option.LabelSelector = clusterNameLabelSelector(cluster.Name);
  option.Kind = kClusterResourceSetKind;
  Result<std::vector<const Node*>> nodes = graph.ListNodes(option);
  if (!nodes) return Fail(Error::Wrap(nodes.error(), "failed to list cluster resource set nodes"));
  for (const Node* node : *nodes) {
    addNodeDependentResourcesToResult(result, *node, reason::kClusterResourceSet);
  }
  return {};
}

void addResourcesWithLabels(const FieldLogger& logger, const ClusterRef& cluster,
                            const kube::RecordStore& eligible, ResultSet& result) {
  logger.Info("adding resources with specific labels...");
  const std::vector<std::uint32_t> labelled =
      kube::MergePositions(eligible.WithLabel(kClusterNameLabel, cluster.Name),
                           eligible.WithLabel(kPlatformClusterNameLabel, cluster.Name));
  for (std::uint32_t at : labelled) {
    const kube::ObjectRecord& record = eligible[at];
    if (result.AddIfAbsent(record, reason::kClusterNameLabel)) {
      logger.Infof("%s matches", ResourceIdentity(record));
    }
  }
}

void addOthers(const FieldLogger& logger, const ClusterRef& cluster,
               const kube::RecordStore& eligible, ResultSet& result) {
  logger.Info("adding other resources without owner reference and labels...");
  for (std::uint32_t at : eligible.OfKind("Secret")) {
    const kube::ObjectRecord& record = eligible[at];
    if (!record.Name.starts_with(cluster.Name) || !record.Name.ends_with(kCredentialSuffix)) continue;
    if (result.AddIfAbsent(record, reason::kCredentialSecret)) {
      logger.Infof("%s matches", ResourceIdentity(record));
    }
  }
}

}  // namespace

std::string_view SelectiveAdditionalResourcesLister::Approach() const { return kSelectiveBackup; }

Result<std::vector<CollectedItem>> SelectiveAdditionalResourcesLister::Collect(
    const FieldLogger& logger, const nlohmann::json& clusterObject) {
  warnings_.clear();
  const ClusterRef cluster = ClusterRef::From(clusterObject);
  const ResourcePredicate predicate(
      logger, {std::string(kClusterAPIGroupSuffix), std::string(kPlatformAPIDomain)});
  Result<std::shared_ptr<const kube::RecordStore>> eligible =
      discoverer_->ListEligible(logger, cluster.Namespace, ListResourceOption{&predicate, progress_});
  if (!eligible) return Fail(Error::Wrap(eligible.error(), "failed to list resources"));

  Result<std::shared_ptr<const Graph>> built = discoverer_->GraphOf(logger, *eligible);
  if (!built) {
    return Fail(Wrapf(built.error(), "failed to build graph for cluster %s/%s", cluster.Namespace,
                      cluster.Name));
  }
  const Graph& graph = **built;

  ResultSet result;
  struct Step {
    const char* message;
    std::function<Status()> run;
  };
  const Step steps[] = {
      {"failed to add cluster dependents",
       [&] { return addClusterDependents(logger, cluster, graph, result); }},
      {"failed to add ClusterClass dependents",
       [&] {
         return addClusterClassDependents(logger, cluster, graph, *discoverer_, predicate, result);
       }},
      {"failed to add IP pools dependents",
       [&] {
         return addIPPoolDependents(logger, cluster, graph, *discoverer_, result);
       }},
      {"failed to add ClusterResourceSet dependents",
       [&] { return addClusterResourceSetDependents(logger, cluster, graph, result); }},
      {"failed to add QelvarClusterIdentity related resources",
       [&] {
         return addQelvarClusterIdentity(logger, cluster, graph, *discoverer_, config_, result);
       }},
      {"failed to add Runtime Extension related resources",
       [&] { return addExtConfigResources(logger, *discoverer_, result); }},
  };
  for (const auto& step : steps) {
    if (Status done = step.run(); !done) return Fail(Error::Wrap(done.error(), step.message));
  }
  addResourcesWithLabels(logger, cluster, **eligible, result);
  addOthers(logger, cluster, **eligible, result);
  // What travels with a cluster without an owner reference or label.
  addSecretsTiedByName(logger, cluster, **eligible, result);
  if (Status bound = addClusterResourceSetBindings(logger, cluster, graph, **eligible, *discoverer_, result);
      !bound) {
    return Fail(Error::Wrap(bound.error(), "failed to add ClusterResourceSets applied through bindings"));
  }
  addForceMoveObjects(logger, cluster, graph, **eligible, result);

  // The cluster is among its own dependents; it is stored by the caller.
  result.Erase(cluster.UID);
  warnings_ = result.Warnings();

  std::vector<CollectedItem> items;
  for (const auto& entry : result.Entries()) {
    items.push_back(MakeCollectedItem(*entry.record, entry.reason));
  }
  return ReportCollected(logger, std::move(items));
}

std::string_view BackupEverythingAdditionalResourcesLister::Approach() const {
  return kBackupEverything;
}

Result<std::vector<CollectedItem>> BackupEverythingAdditionalResourcesLister::Collect(
    const FieldLogger& logger, const nlohmann::json& clusterObject) {
  warnings_.clear();
  const ClusterRef cluster = ClusterRef::From(clusterObject);
  const ResourcePredicate predicate(
      logger, {std::string(kClusterAPIGroupSuffix), std::string(kPlatformAPIDomain),
               std::string(kPackagingAPIDomain), std::string(kLegacyPackagingAPIDomain)});
  Result<std::shared_ptr<const kube::RecordStore>> eligible =
      discoverer_->ListEligible(logger, cluster.Namespace, ListResourceOption{&predicate, progress_});
  if (!eligible) return Fail(Error::Wrap(eligible.error(), "failed to list resources"));
  std::vector<CollectedItem> items;
  items.reserve((*eligible)->size());
  for (const auto& record : **eligible) {
    items.push_back(MakeCollectedItem(record, reason::kEligible));
  }
  // The namespace holds everything but a ClusterClass kept in another one,
  // which the Cluster cannot be restored without.
  if (cluster.HasTopology && !cluster.Class.empty() && cluster.ClassNamespace != cluster.Namespace) {
    logger.Info("the cluster is a ClusterClass enabled cluster, adding dependent resources of ClusterClass...");
    Result<kube::RecordStore> records =
        listClusterClassElsewhere(logger, cluster, *discoverer_, predicate, warnings_);
    if (!records) return Fail(Error::Wrap(records.error(), "failed to add ClusterClass dependents"));
    for (const auto& record : *records) items.push_back(MakeCollectedItem(record, reason::kClusterClass));
  }
  return ReportCollected(logger, std::move(items));
}

}  // namespace cbp::backup
