/*
 * Reads objects from the API server and answers repeated questions under string keys through
 * Shared. ListResources walks from discovery through the predicate and the namespace filter to one
 * paged, metadata-only list per resource, and ListEligible wraps it with a key. GraphOf links the
 * listed records by owner. Both paging loops pass every continue token through a guard and stop at
 * an empty one. A key has to name everything its result depends on, or callers would be given an
 * answer to another question.
 */
#include "plugin/action/discoverer.h"

#include "kube/paging_guard.h"

#include <cstdint>

namespace cbp::action {

Result<std::unique_ptr<Discoverer>> NewDiscoverer(const kube::ClientConfig& config) {
  Result<std::unique_ptr<kube::APIClient>> client = kube::APIClient::New(config);
  if (!client) return Fail(client.error());
  return std::make_unique<Discoverer>(std::shared_ptr<kube::APIClient>(std::move(*client)));
}

Result<std::vector<kube::ObjectMeta>> Discoverer::ListResources(const FieldLogger& logger,
                                                                const std::string& ns,
                                                                const ListResourceOption& option) {
  logger.Info("listing eligible resources from API server");
  Result<std::shared_ptr<const std::vector<kube::APIResourceList>>> discovered = Discovery();
  if (!discovered) {
    return Fail(Error::Wrap(discovered.error(), "failed to list server prederred resources"));
  }
  // The discovery result is shared and const, so this makes a private copy in either case; the
  // filter below erases from it in place.
  std::vector<kube::APIResourceList> lists =
      option.Predicate ? FilterResources(**discovered, *option.Predicate) : **discovered;
  logger.Debugf("%d eligible GVs found", lists.size());

  if (option.NamespacedOnly) {
    for (auto& list : lists) {
      std::erase_if(list.Resources, [](const kube::APIResource& r) { return !r.Namespaced; });
    }
  }
  std::size_t total = 0, done = 0;
  // Counted after the filter, so that progress ends at the total: lists of 3 and 2 resources with
  // one cluster-scoped resource erased give 4, and Progress sees 1 of 4 up to 4 of 4.
  for (const auto& list : lists) total += list.Resources.size();
  std::vector<kube::ObjectMeta> result;
  for (const auto& list : lists) {
    logger.Debugf("%d GVRs found for %q", list.Resources.size(), list.GroupVersion);
    // Splits "apps/v1" into group "apps" and version "v1"; the core group's "v1" has an empty
    // group.
    Result<kube::GroupVersion> gv = kube::ParseGroupVersion(list.GroupVersion);
    if (!gv) {
      return Fail(Wrapf(gv.error(), "failed to parse group version for GV %q", list.GroupVersion));
    }
    for (const auto& resource : list.Resources) {
      const kube::GroupVersionResource gvr{gv->Group, gv->Version, resource.Name};
      const kube::GroupVersionKind gvk{gv->Group, gv->Version, resource.Kind};
      logger.Infof("listing resources for %q", gvr.GR().String());
      const std::size_t before = result.size();
      // Cluster-scoped resources are listed with an empty namespace. One failed list ends the
      // whole call and drops what was gathered, so a caller never takes a partial result for a
      // full one.
      if (Status listed = listSpecificResources(logger, resource.Namespaced ? ns : std::string(),
                                                gvr, gvk, result);
          !listed) {
        return Fail(listed.error());
      }
      logger.Infof("%d eligible resources found for %q", result.size() - before,
                   gvr.GR().String());
      if (option.Progress) option.Progress(gvr.GR().String(), ++done, total);
    }
  }
  logger.Infof("%d eligible resources found from API server", result.size());
  return result;
}

Result<std::shared_ptr<const std::vector<kube::ObjectMeta>>> Discoverer::ListEligible(
    const FieldLogger& logger, const std::string& ns, const ListResourceOption& option) {
  // For namespace "team" with no predicate and no restriction the key is "eligible|team|*|false".
  // Predicates that accept different resources must therefore differ in Key(). Progress is left
  // out because it does not change the records.
  const std::string key = Sprintf("eligible|%s|%s|%t", ns,
                                  option.Predicate ? option.Predicate->Key() : std::string("*"),
                                  option.NamespacedOnly);
  return Shared<std::vector<kube::ObjectMeta>>(key, [&] { return ListResources(logger, ns, option); });
}

Result<std::shared_ptr<const Graph>> Discoverer::GraphOf(
    const FieldLogger& logger, std::shared_ptr<const std::vector<kube::ObjectMeta>> records) {
  // The graph points into the records: they live as long as it does.
  struct Built {
    // Declared before the graph so that it is destroyed after it.
    std::shared_ptr<const std::vector<kube::ObjectMeta>> records;
    Graph graph;
  };
  // The address serves as identity. A built value holds the records, so while it is kept no other
  // list can take the same address.
  const std::string key =
      "graph|" + std::to_string(reinterpret_cast<std::uintptr_t>(records.get()));
  Result<std::shared_ptr<const Built>> built = Shared<Built>(key, [&]() -> Result<Built> {
    Built made{records, Graph(logger)};
    // The nodes point at elements of the shared vector, which stay in place when `made` is moved
    // out. `records` must not be null, as it is dereferenced here.
    if (Status ok = made.graph.Build(*made.records); !ok) return Fail(ok.error());
    return made;
  });
  if (!built) return Fail(built.error());
  // An aliasing pointer: it gives access to the graph but owns the whole Built, and thereby the
  // records too.
  return std::shared_ptr<const Graph>(*built, &(*built)->graph);
}

Result<std::shared_ptr<const std::vector<kube::APIResourceList>>> Discoverer::Discovery() {
  return Shared<std::vector<kube::APIResourceList>>(
      "discovery", [&] { return client_->ServerPreferredResources(); });
}

Result<std::shared_ptr<const std::vector<nlohmann::json>>> Discoverer::ListObjects(
    const kube::GroupVersionResource& gvr, const std::string& ns) {
  return Shared<std::vector<nlohmann::json>>(
      Sprintf("objects|%s|%s", gvr.String(), ns), [&]() -> Result<std::vector<nlohmann::json>> {
        std::vector<nlohmann::json> out;
        kube::ListOptions options;
        options.Limit = kListPageSize;
        kube::PagingGuard guard;
        while (true) {
          Result<kube::ObjectPage> page = client_->List(gvr, ns, options);
          if (!page) return Fail(Wrapf(page.error(), "failed to list resource %q", gvr.String()));
          if (Status ok = guard.Next(page->Continue); !ok) {
            return Fail(Wrapf(ok.error(), "failed to list resource %q", gvr.String()));
          }
          // Pages gather in a local vector, so an error on a later page returns the error alone,
          // without the objects read before it.
          for (auto& item : page->Items) out.push_back(std::move(item));
          if (page->Continue.empty()) return out;
          options.Continue = std::move(page->Continue);
        }
      });
}

Result<std::shared_ptr<const nlohmann::json>> Discoverer::Get(const kube::GroupVersionResource& gvr,
                                                              const std::string& ns,
                                                              const std::string& name) {
  return Shared<nlohmann::json>(Sprintf("get|%s|%s|%s", gvr.String(), ns, name),
                                [&] { return client_->Get(gvr, ns, name); });
}

Result<std::shared_ptr<const kube::ObjectMeta>> Discoverer::GetMetadata(
    const kube::GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
  // The prefix differs from that of Get, because the same object is held there as whole JSON and
  // here as ObjectMeta.
  return Shared<kube::ObjectMeta>(Sprintf("meta|%s|%s|%s", gvr.String(), ns, name),
                                  [&] { return client_->GetMetadata(gvr, ns, name); });
}

// Calls `take` once per page, empty pages included, and overrides any limit the caller set. With
// 250 objects and full pages of 100, it is called with 100, 100 and 50. `take` may move the items
// out but must leave Continue alone, which is read afterwards.
Status Discoverer::EachMetadataPage(const kube::GroupVersionResource& gvr, const std::string& ns,
                                    kube::ListOptions options,
                                    const std::function<void(kube::MetadataPage&)>& take) {
  options.Limit = kListPageSize;
  kube::PagingGuard guard;
  while (true) {
    Result<kube::MetadataPage> page = client_->ListMetadata(gvr, ns, options);
    if (!page) return Fail(page.error());
    // Checked before `take`, so a page whose token the guard refuses is not handed on.
    if (Status ok = guard.Next(page->Continue); !ok) return ok;
    take(*page);
    if (page->Continue.empty()) return {};
    options.Continue = std::move(page->Continue);
  }
}

Status Discoverer::listSpecificResources(const FieldLogger& logger, const std::string& ns,
                                         const kube::GroupVersionResource& gvr,
                                         const kube::GroupVersionKind& gvk,
                                         std::vector<kube::ObjectMeta>& out) {
  const FieldLogger log =
      logger.WithFields({{"gv", gvr.GR().String()}, {"version", gvr.Version}});
  // With a wholly empty kind the records get an empty API version and kind.
  const bool typed = !(gvk.Group.empty() && gvk.Version.empty() && gvk.Kind.empty());
  const std::string apiVersion = typed ? kube::APIVersionString(gvk.Group, gvk.Version) : "";
  Status listed = EachMetadataPage(gvr, ns, {}, [&](kube::MetadataPage& page) {
    log.Debugf("%d eligible resources found, continue: %t", page.Items.size(),
               !page.Continue.empty());
    for (auto& record : page.Items) {
      // The type is stamped on each record because later steps derive the object's resource from
      // these two fields. Pages taken before a failure stay in `out`; ListResources discards them.
      record.APIVersion = apiVersion;
      record.Kind = typed ? gvk.Kind : std::string();
      out.push_back(std::move(record));
    }
  });
  if (!listed) return Fail(Wrapf(listed.error(), "failed to list resource %q", gvr.String()));
  return {};
}

}  // namespace cbp::action
