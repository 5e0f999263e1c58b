// The selective collector's steps that fetch whole objects of the
// infrastructure provider or list across the whole management cluster.
#include "plugin/backup/infrastructure_steps.h"

#include "plugin/core/constants.h"
#include "plugin/core/resource_rules.h"
#include "plugin/core/whole_object_read.h"

namespace cbp::backup {
namespace {

using nlohmann::json;

// A pool reference of a machine's network device.
struct PoolRef {
  std::string Kind, Name;
};

// Typed view of a QelvarVM: the pools its devices draw addresses from.
Result<std::vector<PoolRef>> DecodeVmPools(const json& vm) {
  // A VM with no spec, network or devices gives an empty list and no error. An error in a member
  // drops the pools read so far, so the caller gets either all references of the VM or none.
  std::vector<PoolRef> pools;
  if (!vm.is_object()) return Fail(Error::New("cannot decode object: expected object"));
  // OptionalMember answers in two layers: the outer result carries an error, the inner one is
  // empty when there is nothing to read. Both must be checked, in this order, before the double
  // dereference; the later members follow the same pattern.
  auto spec = OptionalMember(vm, "spec", json::value_t::object, "");
  if (!spec) return Fail(spec.error());
  if (!*spec) return pools;
  auto network = OptionalMember(**spec, "network", json::value_t::object, "spec.");
  if (!network) return Fail(network.error());
  if (!*network) return pools;
  auto devices = OptionalMember(**network, "devices", json::value_t::array, "spec.network.");
  if (!devices) return Fail(devices.error());
  if (!*devices) return pools;
  for (const auto& device : **devices) {
    // A null device is passed over as having no pools, whereas a null entry in addressesFromPools
    // fails the is_object check below and with it the whole decode.
    if (device.is_null()) continue;
    if (!device.is_object()) {
      return Fail(Error::New("cannot decode member \"spec.network.devices\": expected object items"));
    }
    auto refs = OptionalMember(device, "addressesFromPools", json::value_t::array,
                       "spec.network.devices[].");
    if (!refs) return Fail(refs.error());
    if (!*refs) continue;
    for (const auto& ref : **refs) {
      if (!ref.is_object()) {
        return Fail(Error::New(
            "cannot decode member \"spec.network.devices[].addressesFromPools\": expected object items"));
      }
      const std::string at = "spec.network.devices[].addressesFromPools[].";
      auto kind = OptionalMember(ref, "kind", json::value_t::string, at);
      if (!kind) return Fail(kind.error());
      auto name = OptionalMember(ref, "name", json::value_t::string, at);
      if (!name) return Fail(name.error());
      pools.push_back({MemberText(*kind), MemberText(*name)});
    }
  }
  return pools;
}

// Typed view of a QelvarCluster: its identity reference, if any.
struct IdentityRef {
  // Stays false when the object has no spec or no identityRef, which the caller takes as nothing
  // to add. It is set only after both members were decoded without an error.
  bool Present = false;
  std::string Kind, Name;
};

Result<IdentityRef> DecodeIdentityRef(const json& object) {
  IdentityRef ref;
  if (!object.is_object()) return Fail(Error::New("cannot decode object: expected object"));
  auto spec = OptionalMember(object, "spec", json::value_t::object, "");
  if (!spec) return Fail(spec.error());
  if (!*spec) return ref;
  auto identity = OptionalMember(**spec, "identityRef", json::value_t::object, "spec.");
  if (!identity) return Fail(identity.error());
  if (!*identity) return ref;
  auto kind = OptionalMember(**identity, "kind", json::value_t::string, "spec.identityRef.");
  if (!kind) return Fail(kind.error());
  auto name = OptionalMember(**identity, "name", json::value_t::string, "spec.identityRef.");
  if (!name) return Fail(name.error());
  ref.Present = true;
  ref.Kind = MemberText(*kind);
  ref.Name = MemberText(*name);
  return ref;
}

// Typed view of a QelvarClusterIdentity: the name of its Secret.
Result<std::string> DecodeSecretName(const json& object) {
  if (!object.is_object()) return Fail(Error::New("cannot decode object: expected object"));
  auto spec = OptionalMember(object, "spec", json::value_t::object, "");
  if (!spec) return Fail(spec.error());
  if (!*spec) return std::string();
  auto name = OptionalMember(**spec, "secretName", json::value_t::string, "spec.");
  if (!name) return Fail(name.error());
  return MemberText(*name);
}

}  // namespace

// Goes from the cluster's VM nodes, found by label, to the pools named in each VM's spec, and from
// there to each pool's graph node, whose dependents are added. The first failure ends the step,
// and what earlier pools added stays in the result. A pool named by two devices is looked up
// twice.
Status addIPPoolDependents(const FieldLogger& /*logger*/, const ClusterRef& cluster,
                           const Graph& graph, Discoverer& discoverer, ResultSet& result) {
  ListNodeOption vmQuery;
  vmQuery.LabelSelector = clusterNameLabelSelector(cluster.Name);
  vmQuery.Kind = kQelvarVmKind;
  Result<std::vector<const Node*>> vms = graph.ListNodes(vmQuery);
  if (!vms) return Fail(Error::Wrap(vms.error(), "failed to list QelvarVM nodes"));
  // The count covers the QelvarVMs of the whole namespace, not just this cluster's: with 3 VMs of
  // this cluster among 10 in the namespace it is 10. Without VMs the loop below reads nothing, so
  // counting is skipped.
  const ReadTogether together{
      "pools", vms->empty() ? 0 : graph.CountNodes(kQelvarVmKind, cluster.Namespace)};
  for (const Node* vm : *vms) {
    Result<std::vector<PoolRef>> pools =
        getResourceByMetadata(discoverer, *vm->resource, DecodeVmPools, together);
    if (!pools) return Fail(pools.error());
    for (const PoolRef& pool : *pools) {
      ListNodeOption poolQuery;
      poolQuery.Kind = pool.Kind;
      poolQuery.Name = pool.Name;
      // Only the in-cluster kind is tied to the cluster's namespace. For the global kind the
      // namespace stays empty, so the error below would show a pool "shared" as "(/shared)". The
      // query is made anew for each pool so that a namespace set for one does not carry over to
      // the next.
      if (pool.Kind == kInClusterIPPoolKind) {
        poolQuery.Namespace = cluster.Namespace;
      } else if (pool.Kind != kGlobalInClusterIPPoolKind) {
        return Fail(Errorf("unknown pool kind: %s", pool.Kind));
      }
      Result<std::vector<const Node*>> nodes = graph.ListNodes(poolQuery);
      if (!nodes) return Fail(Error::Wrap(nodes.error(), "failed to list IP pool nodes"));
      // A reference to a pool that the graph does not hold fails the step instead of leaving the
      // pool out of the backup. Past this check front() is valid, and only the first match is
      // used.
      if (nodes->empty()) {
        return Fail(Errorf("the IP pool %s (%s/%s) node not found", pool.Kind, poolQuery.Namespace,
                           pool.Name));
      }
      addNodeDependentResourcesToResult(result, *nodes->front(), reason::kIPPool);
    }
  }
  return {};
}

// Follows a chain: the QelvarCluster found by label, the identity its spec names, and the Secret
// that identity names. The first two are graph nodes whose specs are read through the discoverer;
// the Secret is fetched directly by namespace and name. Having no QelvarCluster, no reference or a
// reference of another kind is a success with nothing added, but once a QelvarClusterIdentity is
// named, failing to find it or its Secret is an error.
Status addQelvarClusterIdentity(const FieldLogger& logger, const ClusterRef& cluster,
                                const Graph& graph, Discoverer& discoverer,
                                const PluginConfig& config, ResultSet& result) {
  logger.Info("adding resources of QelvarClusterIdentity...");
  ListNodeOption clusterQuery;
  clusterQuery.LabelSelector = clusterNameLabelSelector(cluster.Name);
  clusterQuery.Kind = kQelvarClusterKind;
  Result<std::vector<const Node*>> infraClusters = graph.ListNodes(clusterQuery);
  if (!infraClusters) {
    return Fail(Error::Wrap(infraClusters.error(), "failed to list QelvarCluster nodes"));
  }
  if (infraClusters->empty()) return {};
  const kube::ObjectRecord& infraCluster = *infraClusters->front()->resource;
  Result<IdentityRef> identityRef =
      getResourceByMetadata(discoverer, infraCluster, DecodeIdentityRef,
                            ReadTogether{"identity-ref",
                                         graph.CountNodes(kQelvarClusterKind, cluster.Namespace)});
  if (!identityRef) return Fail(identityRef.error());
  if (!identityRef->Present || identityRef->Kind != kQelvarClusterIdentityKind) return {};

  // The query carries no namespace: the identity is looked up by kind and name alone.
  ListNodeOption identityQuery;
  identityQuery.Kind = kQelvarClusterIdentityKind;
  identityQuery.Name = identityRef->Name;
  Result<std::vector<const Node*>> identities = graph.ListNodes(identityQuery);
  if (!identities) {
    return Fail(Error::Wrap(identities.error(), "failed to list QelvarClusterIdentity nodes"));
  }
  if (identities->empty()) {
    return Fail(Errorf("QelvarClusterIdentity %s referenced by %s/%s not found", identityRef->Name,
                       infraCluster.Namespace, infraCluster.Name));
  }
  const kube::ObjectRecord& identity = *identities->front()->resource;
  result.Put(identity, reason::kIdentity);

  Result<std::string> secretName = getResourceByMetadata(discoverer, identity, DecodeSecretName);
  if (!secretName) return Fail(secretName.error());
  // The Secret's namespace comes from the configuration, not from the cluster or the identity. A
  // missing key and an empty value both lead to the default namespace.
  std::string ns;
  if (const auto found = config.find(std::string(kCapqNamespaceKey)); found != config.end()) {
    ns = found->second;
  }
  if (ns.empty()) ns = kDefaultCapqNamespace;
  const kube::GroupVersionResource secrets{"", "v1", "secrets"};
  Result<std::shared_ptr<const kube::ObjectMeta>> secret =
      discoverer.GetMetadata(secrets, ns, *secretName);
  if (!secret) return Fail(Wrapf(secret.error(), "failed to get Secret %s/%s", ns, *secretName));
  // The fetched metadata is shared and const, so the type fields are filled in on a local copy.
  // That copy ends with this call, which is why it goes in through PutCopy, while the identity, a
  // record of the graph, went in through Put.
  kube::ObjectMeta record = **secret;
  record.APIVersion = "v1";
  record.Kind = "Secret";
  record.Resource = secrets.Resource;
  result.PutCopy(record, reason::kIdentitySecret);
  return {};
}

Status addExtConfigResources(const FieldLogger& logger, Discoverer& discoverer, ResultSet& result) {
  logger.Info("adding ExtensionConfig resources and their dependents...");
  // The components of the whole management cluster: the same for every
  // Cluster, so listed once per backup when the call shares a snapshot.
  using Records = kube::RecordStore;
  Result<std::shared_ptr<const Records>> components =
      discoverer.Shared<Records>("runtime-extensions", [&]() -> Result<Records> {
        Result<std::shared_ptr<const std::vector<kube::APIResourceList>>> discovered =
            discoverer.Discovery();
        if (!discovered) {
          return Fail(Error::Wrap(discovered.error(), "failed to list server preferred resources"));
        }
        const ResourcePredicate predicate(logger, {});
        const std::vector<kube::APIResourceList> lists = FilterResources(**discovered, predicate);
        const std::string selector =
            std::string(kRuntimeExtensionLabelKey) + "=" + std::string(kRuntimeExtensionLabelValue);
        // One job is made for each resource of each group version: "apps/v1" with deployments
        // gives the group "apps" and version "v1" once with the resource name and once with the
        // kind, while the core "v1" has an empty group. A group version that cannot be parsed
        // fails the whole step before anything is listed.
        std::vector<ListJob> jobs;
        for (const auto& list : lists) {
          Result<kube::GroupVersion> gv = kube::ParseGroupVersion(list.GroupVersion);
          if (!gv) {
            return Fail(Wrapf(gv.error(), "failed to parse group version %q", list.GroupVersion));
          }
          for (const auto& resource : list.Resources) {
            jobs.push_back({{gv->Group, gv->Version, resource.Name},
                            {gv->Group, gv->Version, resource.Kind},
                            "",
                            selector});
          }
        }
        // A resource whose list is gone is skipped, keeping the pages
        // listed before.
        return discoverer.ListJobs(logger, jobs, nullptr,
                                   [](const Error& failure) { return shouldSkip(&failure); });
      });
  if (!components) return Fail(components.error());
  for (const kube::ObjectRecord& record : **components) {
    logger.Infof("Collected item as runtime extension dependent: %s/%s, kind: %s ", record.Namespace,
                 record.Name, record.Kind);
    result.PutCopy(record, reason::kRuntimeExtension);
  }
  return {};
}

}  // namespace cbp::backup
