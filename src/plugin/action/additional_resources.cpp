/*
 * Helpers around collecting the objects related to a cluster: they read the cluster's identity
 * from its JSON, turn object records into collected items, log the outcome and reduce items to
 * plain identifiers. One more decides from an error's text whether it may be skipped.
 */
#include "plugin/action/additional_resources.h"

#include "plugin/action/constants.h"
#include "plugin/action/resource_rules.h"

namespace cbp::action {

// Gives one identifier per item that Collect returns, in the same order, and passes its error on
// unchanged. The identifiers are moved out, as the items are dropped on return.
Result<std::vector<ResourceIdentifier>> AdditionalResourcesLister::ListAdditionalResources(
    const FieldLogger& logger, const nlohmann::json& cluster) {
  Result<std::vector<CollectedItem>> items = Collect(logger, cluster);
  if (!items) return Fail(items.error());
  std::vector<ResourceIdentifier> ids;
  ids.reserve(items->size());
  for (auto& item : *items) ids.push_back(std::move(item.Identifier));
  return ids;
}

CollectedItem MakeCollectedItem(const kube::ObjectMeta& record, std::string_view reason) {
  CollectedItem item{ToResourceIdentifier(record), std::string(reason), record.Kind, record.UID, {}};
  item.OwnerUIDs.reserve(record.OwnerReferences.size());
  for (const auto& owner : record.OwnerReferences) item.OwnerUIDs.push_back(owner.UID);
  return item;
}

// Tolerates any JSON shape: a missing member or one of the wrong type leaves its field at the
// default instead of throwing. A topology object without a class still sets HasTopology, with
// Class empty.
ClusterRef ClusterRef::From(const nlohmann::json& cluster) {
  ClusterRef ref;
  auto text = [](const nlohmann::json& obj, const char* key) {
    const auto found = obj.find(key);
    return found != obj.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  if (const auto meta = cluster.find("metadata"); meta != cluster.end() && meta->is_object()) {
    ref.Name = text(*meta, "name");
    ref.Namespace = text(*meta, "namespace");
    ref.UID = text(*meta, "uid");
  }
  if (const auto spec = cluster.find("spec"); spec != cluster.end() && spec->is_object()) {
    if (const auto topology = spec->find("topology");
        topology != spec->end() && topology->is_object()) {
      ref.HasTopology = true;
      ref.Class = text(*topology, "class");
    }
  }
  return ref;
}

std::string clusterNameLabelSelector(const std::string& clusterName) {
  return Sprintf("%s=%s", kClusterNameLabel, clusterName);
}

void addNodeDependentResourcesToResult(ResultSet& result, const Node& node, std::string_view why) {
  for (const kube::ObjectMeta* record : Graph::ListDependentResources(node)) {
    result.Put(*record, why);
  }
}

std::vector<CollectedItem> ReportCollected(const FieldLogger& logger,
                                           std::vector<CollectedItem> items) {
  logger.Infof("%d related resources found for cluster", items.size());
  // The level is asked once up front, so that a long list costs no formatting per item when debug
  // output is off.
  if (logger.GetLogger()->Enabled(Level::kDebug)) {
    for (const auto& item : items) {
      logger.Debugf("%s: %s/%s", item.Identifier.GroupResource(), item.Identifier.Namespace,
                    item.Identifier.Name);
    }
  }
  return items;
}

// Recognises an error by its wording, anywhere in the text, so a message wrapped in more context
// still matches. These are the Kubernetes API messages for a resource that is not served and a
// method that is not supported; rewording them on the client side would turn skipped errors into
// failures. Null means no error and gives false.
bool shouldSkip(const Error* err) {
  if (err == nullptr) return false;
  const std::string& text = err->Text();
  return text.find("the server could not find the requested resource") != std::string::npos ||
         text.find("the server does not allow this method on the requested resource") !=
             std::string::npos;
}

}  // namespace cbp::action
