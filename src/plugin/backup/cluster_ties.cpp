/*
 * Finds objects that belong with a Cluster through ties other than its ownership tree: a Secret's
 * name, a ClusterResourceSetBinding, or a move label. The three entry points are independent and
 * work on the eligible records already listed, and what they find goes into a shared ResultSet.
 * Bindings take the longest path, from the binding to the sets it names and on to the Secrets and
 * ConfigMaps those sets apply. A named object that cannot be found is logged and recorded as a
 * warning, whereas a failed read ends the binding step with an error.
 */
#include "plugin/backup/cluster_ties.h"

#include <array>
#include <string_view>

#include "plugin/core/constants.h"
#include "plugin/core/resource_rules.h"
#include "plugin/core/whole_object_read.h"

namespace cbp::backup {
namespace {

using nlohmann::json;

// The purposes of a cluster's Secrets, "<cluster>-<purpose>", with the
// reason each is backed up.
struct SecretPurpose {
  std::string_view suffix, reason;
};
constexpr std::array<SecretPurpose, 5> kSecretPurposes = {{
    {"kubeconfig", "tied by name as the cluster's kubeconfig Secret"},
    {"ca", "tied by name as the cluster's CA Secret"},
    {"etcd", "tied by name as the cluster's etcd CA Secret"},
    {"sa", "tied by name as the cluster's service-account key Secret"},
    {"proxy", "tied by name as the cluster's front-proxy CA Secret"},
}};

// Puts `node`'s record and everything below it into `result`, logging each
// object it adds.
void addTree(const FieldLogger& logger, ResultSet& result, const Node& node,
             std::string_view why) {
  for (const kube::ObjectRecord* record : Graph::ListDependentResources(node)) {
    // Objects can be reached by more than one tie, so the log line is written just when the object
    // is new to the result.
    if (result.AddIfAbsent(*record, why)) logger.Infof("%s matches", ResourceIdentity(*record));
  }
}

// The one node of `kind` named `name` in `ns`, or nullptr.
const Node* findNode(const Graph& graph, std::string_view kind, const std::string& ns,
                     const std::string& name) {
  ListNodeOption query;
  query.Kind = std::string(kind);
  query.Namespace = ns;
  query.Name = name;
  Result<std::vector<const Node*>> nodes = graph.ListNodes(query);
  // A failed query gives nullptr just as an empty one does, and the callers in this file treat
  // either as not found.
  return nodes && !nodes->empty() ? nodes->front() : nullptr;
}

// What a ClusterResourceSetBinding says, in v1beta1 and v1beta2 alike:
// read once per backup from the whole objects, kept in this form.
struct Binding {
  std::string Name, UID, ClusterName;
  bool BindingsMalformed = false;  // spec.bindings is there but no list
  // The set each entry of spec.bindings names; empty when it names none.
  std::vector<std::string> SetNames;
};

// Reads leniently and has no way to fail, so one odd binding cannot spoil the list kept for the
// backup. Missing or null spec.bindings means no sets, while a value of another type sets the flag
// that the caller later turns into a warning.
Binding viewBinding(const json& object) {
  Binding view;
  if (!object.is_object()) return view;
  if (const auto meta = object.find("metadata"); meta != object.end() && meta->is_object()) {
    view.Name = StringMember(*meta, "name");
    view.UID = StringMember(*meta, "uid");
  }
  const auto spec = object.find("spec");
  if (spec == object.end() || !spec->is_object()) return view;
  view.ClusterName = StringMember(*spec, "clusterName");
  const auto bindings = spec->find("bindings");
  if (bindings == spec->end() || bindings->is_null()) return view;
  if (!bindings->is_array()) {
    view.BindingsMalformed = true;
    return view;
  }
  for (const json& entry : *bindings) {
    // An entry that is not an object still takes a place, as an empty name.
    // [{"clusterResourceSetName":"a"}, 7] gives {"a", ""}, which keeps the index in later warnings
    // equal to the position in spec.bindings.
    view.SetNames.push_back(entry.is_object() ? StringMember(entry, "clusterResourceSetName")
                                              : std::string());
  }
  return view;
}

// A ClusterResourceSet's spec.resources: (kind, name) of each entry.
struct SetResource {
  std::string Kind, Name;
};

// Stricter than viewBinding: a member of the wrong type is an error, because guessing here could
// leave out objects the set applies. An absent spec or resources list is valid and yields an empty
// vector.
Result<std::vector<SetResource>> decodeSetResources(const json& set) {
  std::vector<SetResource> resources;
  if (!set.is_object()) return Fail(Error::New("cannot decode object: expected object"));
  // The result has two layers: a failed Result means the member has the wrong type, and a null
  // pointer inside a good one means it is absent.
  auto spec = OptionalMember(set, "spec", json::value_t::object, "");
  if (!spec) return Fail(spec.error());
  if (!*spec) return resources;
  auto entries = OptionalMember(**spec, "resources", json::value_t::array, "spec.");
  if (!entries) return Fail(entries.error());
  if (!*entries) return resources;
  for (const json& entry : **entries) {
    if (!entry.is_object()) {
      return Fail(Error::New("cannot decode member \"spec.resources\": expected object items"));
    }
    auto kind = OptionalMember(entry, "kind", json::value_t::string, "spec.resources[].");
    if (!kind) return Fail(kind.error());
    auto name = OptionalMember(entry, "name", json::value_t::string, "spec.resources[].");
    if (!name) return Fail(name.error());
    resources.push_back({MemberText(*kind), MemberText(*name)});
  }
  return resources;
}

// The set named by a binding entry, what lies below it, and what it applies.
Status addBoundSet(const FieldLogger& logger, const ClusterRef& cluster, const Graph& graph,
                   Discoverer& discoverer, const std::string& bindingName,
                   const std::string& setName, ResultSet& result) {
  const Node* set = findNode(graph, kClusterResourceSetKind, cluster.Namespace, setName);
  // Returns success after the warning, so the caller goes on with the binding's remaining entries.
  if (set == nullptr) {
    logger.Warnf("the ClusterResourceSet %s/%s named by binding %s not found, skipped",
                 cluster.Namespace, setName, bindingName);
    result.Warn({std::string(warning::kBoundSetNotFound), std::string(kClusterResourceSetKind),
                 cluster.Namespace, setName,
                 Sprintf("named by ClusterResourceSetBinding %s", bindingName)});
    return {};
  }
  // The formatted text is a temporary while addTree takes a view, so the text is handed to the
  // result and the view it returns is used from here on.
  const std::string_view why =
      result.OwnReason(Sprintf("applied to the cluster by ClusterResourceSet %s", setName));
  addTree(logger, result, *set, why);
  // Which objects the set applies stands in its spec, so decodeSetResources works on the set's own
  // JSON and not on the graph node.
  Result<std::vector<SetResource>> resources =
      getResourceByMetadata(discoverer, *set->resource, decodeSetResources,
                            ReadTogether{"resources",
                                         graph.CountNodes(kClusterResourceSetKind, cluster.Namespace)});
  if (!resources) return Fail(resources.error());
  for (const SetResource& resource : *resources) {
    // Entries of other kinds are passed over without a warning. Those two kinds are looked up in
    // the Cluster's namespace, as an entry gives just a kind and a name.
    if (resource.Kind != "Secret" && resource.Kind != "ConfigMap") continue;
    const Node* node = findNode(graph, resource.Kind, cluster.Namespace, resource.Name);
    if (node == nullptr) {
      logger.Warnf("the %s %s/%s applied by ClusterResourceSet %s not found, skipped", resource.Kind,
                   cluster.Namespace, resource.Name, setName);
      result.Warn({std::string(warning::kSetResourceNotFound), resource.Kind, cluster.Namespace,
                   resource.Name, Sprintf("applied by ClusterResourceSet %s", setName)});
      continue;
    }
    addTree(logger, result, *node, why);
  }
  return {};
}

}  // namespace

void addSecretsTiedByName(const FieldLogger& logger, const ClusterRef& cluster,
                          const kube::RecordStore& eligible, ResultSet& result) {
  logger.Info("adding Secrets tied to the cluster by name...");
  // The dash belongs to the prefix, so cluster "prod" does not pick up "production-ca".
  const std::string prefix = cluster.Name + "-";
  for (std::uint32_t at : eligible.OfKind("Secret")) {
    const kube::ObjectRecord& record = eligible[at];
    // The API version is compared as well, since another API group may define its own kind called
    // Secret. A Secret with any owner reference is not tied by name here.
    if (record.APIVersion != "v1" || record.Namespace != cluster.Namespace ||
        !record.OwnerUIDs.empty() || !record.Name.starts_with(prefix)) {
      continue;
    }
    const std::string_view suffix = record.Name.substr(prefix.size());
    for (const SecretPurpose& purpose : kSecretPurposes) {
      // The rest of the name must equal a purpose in full. For cluster "prod", "prod-ca" leaves
      // "ca" and matches, while "prod-eu-ca" leaves "eu-ca" and does not, so the CA Secret of a
      // cluster named "prod-eu" is left alone.
      if (suffix != purpose.suffix) continue;
      if (result.AddIfAbsent(record, purpose.reason)) {
        logger.Infof("%s matches", ResourceIdentity(record));
      }
    }
  }
}

Status addClusterResourceSetBindings(const FieldLogger& logger, const ClusterRef& cluster,
                                     const Graph& graph,
                                     const kube::RecordStore& eligible,
                                     Discoverer& discoverer, ResultSet& result) {
  logger.Info("adding ClusterResourceSets bound to the cluster...");
  // The bindings are read whole in one list: which cluster a binding names
  // is in its spec, and the namespace holds one binding per cluster.
  const kube::ObjectRecord* sample = nullptr;
  // Any one binding in the namespace will do, as it serves just to learn which resource to list.
  // With none there, the function returns before making a request.
  for (std::uint32_t at : eligible.OfKind(kClusterResourceSetBindingKind)) {
    if (eligible[at].Namespace == cluster.Namespace) {
      sample = &eligible[at];
      break;
    }
  }
  if (sample == nullptr) return {};
  Result<kube::GroupVersionResource> gvr = discoverer.ResourceOf(*sample);
  if (!gvr) return Fail(Error::Wrap(gvr.error(), "failed to list ClusterResourceSetBindings"));
  // Keeps the bindings of the whole namespace, whichever cluster they name. The list is shared by
  // the backup's calls, so filtering by cluster must stay in the loop below: a filter in the
  // callback would hide bindings from the other Clusters.
  Result<std::shared_ptr<const std::vector<Binding>>> bindings =
      discoverer.ListWhole<std::vector<Binding>>(
          "bindings", *gvr, cluster.Namespace, kSpecOnly,
          [](std::vector<Binding>& kept, const json& object) { kept.push_back(viewBinding(object)); });
  if (!bindings) return Fail(Error::Wrap(bindings.error(), "failed to list ClusterResourceSetBindings"));

  for (const Binding& binding : **bindings) {
    // Either tie is enough: a binding named after the cluster counts even when its spec gives no
    // clusterName.
    if (binding.Name != cluster.Name && binding.ClusterName != cluster.Name) continue;
    // A binding missing from the graph is not added itself, but the sets it names are still
    // followed.
    if (const Node* node = graph.GetNode(binding.UID)) {
      addTree(logger, result, *node, reason::kClusterResourceSetBinding);
    }
    if (binding.BindingsMalformed) {
      logger.Warnf("the ClusterResourceSetBinding %s/%s has no list of bindings, skipped",
                   cluster.Namespace, binding.Name);
      result.Warn({std::string(warning::kBindingsNotAList), std::string(kClusterResourceSetBindingKind),
                   cluster.Namespace, binding.Name, ""});
      continue;
    }
    // The index starts at zero, so "entry 0" in a warning is the first item of spec.bindings.
    for (std::size_t k = 0; k < binding.SetNames.size(); ++k) {
      const std::string& name = binding.SetNames[k];
      if (name.empty()) {
        logger.Warnf("the ClusterResourceSetBinding %s/%s entry %d names no ClusterResourceSet, skipped",
                     cluster.Namespace, binding.Name, k);
        result.Warn({std::string(warning::kBindingEntryUnnamed),
                     std::string(kClusterResourceSetBindingKind), cluster.Namespace, binding.Name,
                     Sprintf("entry %d of spec.bindings", k)});
        continue;
      }
      if (Status added = addBoundSet(logger, cluster, graph, discoverer, binding.Name, name, result);
          !added) {
        // An unreadable set ends the step at once. What was added before it stays in the result,
        // so the caller must heed the returned status.
        return added;
      }
    }
  }
  return {};
}

void addForceMoveObjects(const FieldLogger& logger, const ClusterRef& cluster, const Graph& graph,
                         const kube::RecordStore& eligible, ResultSet& result) {
  logger.Info("adding resources marked to move with the namespace's clusters...");
  // The two positions lists are merged so that an object with both labels is handled in one pass.
  const std::vector<std::uint32_t> marked = kube::MergePositions(
      eligible.WithLabel(kForceMoveHierarchyLabel), eligible.WithLabel(kForceMoveLabel));
  for (std::uint32_t at : marked) {
    const kube::ObjectRecord& record = eligible[at];
    if (record.Namespace != cluster.Namespace) continue;
    // Just the label's presence counts, not its value. The hierarchy label wins when both are set,
    // because it brings the objects below as well.
    const bool hierarchy = kube::FindValue(record.Labels, kForceMoveHierarchyLabel) != nullptr;
    if (!hierarchy && kube::FindValue(record.Labels, kForceMoveLabel) == nullptr) continue;
    // Without the hierarchy label the node stays null and the object is added alone. A hierarchy
    // object that the graph does not hold takes the same branch, so it is still backed up, though
    // without its dependents.
    if (const Node* node = hierarchy ? graph.GetNode(record.UID) : nullptr) {
      addTree(logger, result, *node, reason::kForceMove);
    } else if (result.AddIfAbsent(record, reason::kForceMove)) {
      logger.Infof("%s matches", ResourceIdentity(record));
    }
  }
}

}  // namespace cbp::backup
