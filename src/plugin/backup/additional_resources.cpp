/*
 * Holds the steps that collectors have in common. Records become items that own their text, the
 * tree below a graph node goes into a result set, and a ClusterClass kept in another namespace is
 * read through a listing and graph of that namespace. Failures come back as Result errors, whereas
 * an absent class yields a warning and an empty store.
 */
#include "plugin/backup/additional_resources.h"

#include "plugin/backup/cluster_schema.h"
#include "plugin/core/constants.h"
#include "plugin/core/resource_rules.h"
#include "plugin/core/whole_object_read.h"

namespace cbp::backup {

Result<std::vector<ResourceIdentifier>> AdditionalResourcesLister::ListAdditionalResources(
    const FieldLogger& logger, const nlohmann::json& cluster) {
  Result<std::vector<CollectedItem>> items = Collect(logger, cluster);
  if (!items) return Fail(items.error());
  std::vector<ResourceIdentifier> ids;
  ids.reserve(items->size());
  // The items are local to this call, so their identifiers can be moved out instead of copied.
  for (auto& item : *items) ids.push_back(std::move(item.Identifier));
  return ids;
}

CollectedItem MakeCollectedItem(const kube::ObjectRecord& record, std::string_view reason) {
  // Kind, UID and the owner UIDs are copied into strings of the item's own, so these fields stay
  // valid after the record's storage is gone.
  CollectedItem item{ToResourceIdentifier(record), std::string(reason), std::string(record.Kind),
                     std::string(record.UID), {}};
  item.OwnerUIDs.reserve(record.OwnerUIDs.size());
  for (std::string_view owner : record.OwnerUIDs) item.OwnerUIDs.emplace_back(owner);
  return item;
}

Result<kube::RecordStore> listClusterClassElsewhere(const FieldLogger& logger,
                                                    const ClusterRef& cluster,
                                                    Discoverer& discoverer,
                                                    const ResourcePredicate& predicate,
                                                    std::vector<CollectionWarning>& warnings) {
  // The option holds a pointer to the caller's predicate, so the predicate must live until
  // ListEligible returns.
  ListResourceOption option{&predicate, nullptr};
  option.NamespacedOnly = true;
  Result<std::shared_ptr<const kube::RecordStore>> listed =
      discoverer.ListEligible(logger, cluster.ClassNamespace, option);
  if (!listed) return Fail(Error::Wrap(listed.error(), "failed to list resources"));
  Result<std::shared_ptr<const Graph>> built = discoverer.GraphOf(logger, *listed);
  if (!built) {
    return Fail(Wrapf(built.error(), "failed to build graph for namespace %s", cluster.ClassNamespace));
  }
  // `listed` and `built` must stay in scope to the end: the node and record pointers used below
  // are raw and own nothing.
  const Graph& graph = **built;
  ListNodeOption query;
  query.Kind = kClusterClassKind;
  query.Namespace = cluster.ClassNamespace;
  query.Name = cluster.Class;
  Result<std::vector<const Node*>> nodes = graph.ListNodes(query);
  if (!nodes) return Fail(Error::Wrap(nodes.error(), "failed to list cluster class nodes"));
  kube::RecordStore out;
  // An absent class counts as success, so a caller can tell it from a failed read by the empty
  // store and the added warning.
  if (nodes->empty()) {
    logger.Warnf("the ClusterClass(%s/%s) node not found", cluster.ClassNamespace, cluster.Class);
    warnings.push_back({std::string(warning::kClassNotFound), std::string(kClusterClassKind),
                        cluster.ClassNamespace, cluster.Class, "named by the Cluster's topology"});
    return out;
  }
  for (const kube::ObjectRecord* record : Graph::ListDependentResources(*nodes->front())) {
    out.Add(*record);
  }
  out.Seal();
  return out;
}

std::string clusterNameLabelSelector(const std::string& clusterName) {
  return Sprintf("%s=%s", kClusterNameLabel, clusterName);
}

void addNodeDependentResourcesToResult(ResultSet& result, const Node& node, std::string_view why) {
  for (const kube::ObjectRecord* record : Graph::ListDependentResources(node)) {
    result.Put(*record, why);
  }
}

std::vector<CollectedItem> ReportCollected(const FieldLogger& logger,
                                           std::vector<CollectedItem> items) {
  logger.Infof("%d related resources found for cluster", items.size());
  // Checking the level first spares walking and formatting a long list when debug output is off.
  if (logger.GetLogger()->Enabled(Level::kDebug)) {
    for (const auto& item : items) {
      logger.Debugf("%s: %s/%s", item.Identifier.GroupResource(), item.Identifier.Namespace,
                    item.Identifier.Name);
    }
  }
  return items;
}

bool shouldSkip(const Error* err) {
  if (err == nullptr) return false;
  const std::string& text = err->Text();
  // The two phrases are the API server's wording for an unknown resource and an unsupported
  // method. They are searched for anywhere in the text, so an error with a prefix before the
  // phrase still matches.
  return text.find("the server could not find the requested resource") != std::string::npos ||
         text.find("the server does not allow this method on the requested resource") !=
             std::string::npos;
}

}  // namespace cbp::backup
