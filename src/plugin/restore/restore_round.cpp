/*
 * Gathers what a restore needs to know of the cluster: which kinds are served, which objects
 * exist, and which Clusters the objects still awaiting owners belong to. Nearly every read goes
 * through discoverer_.Shared under a text key naming its inputs, so calls that ask the same
 * question use the same key. The reads build on each other: Resolve needs Discovery, Find needs
 * Resolve and Names, and BelongingIn combines Awaiting with LiveFacts. Failures are graded: some
 * fail the call, while others only leave a group, a resource or an owner unanswered.
 */
#include "plugin/restore/restore_round.h"

#include <algorithm>

#include "kube/api_errors.h"
#include "kube/paging_guard.h"
#include "plugin/core/constants.h"
#include "plugin/core/whole_object_read.h"
#include "plugin/restore/restore_record.h"
#include "util/format.h"

namespace cbp::restore {

using nlohmann::json;

namespace {

bool Has(const std::vector<std::string>& verbs, std::string_view verb) {
  return std::find(verbs.begin(), verbs.end(), verb) != verbs.end();
}

}  // namespace

// Keeps the group and drops the version, so an owner still matches when the server now prefers
// another version of its kind.
std::vector<OwnerHop> HopsOf(const std::vector<BackedUpOwner>& owners) {
  std::vector<OwnerHop> hops;
  for (const BackedUpOwner& owner : owners) hops.push_back({GroupOf(owner.APIVersion), owner.Kind, owner.Name});
  return hops;
}

std::string ClusterLabelOf(const json& meta) {
  return core::StringMember(MemberOf(meta, "labels"), std::string(core::kClusterNameLabel).c_str());
}

// Owner references come first, then the owners carried in the annotation. An annotation that does
// not decode is ignored, which leaves just the references.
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

// A complete first read serves every call. A partial one serves until its period ends; after that
// the key includes the current period, so callers within one period ask for the same reread. With
// one-second periods, a first read in period 100 is returned again at 100.9 s, while a call at
// 102.1 s uses the key "discovery|102".
Result<std::shared_ptr<const RoundDiscovery>> Round::Discovery() {
  const auto read = [&]() -> Result<RoundDiscovery> { return fetchDiscovery(); };
  Result<std::shared_ptr<const RoundDiscovery>> first = discoverer_.Shared<RoundDiscovery>("discovery", read);
  if (!first || (*first)->failedGroups.empty()) return first;
  // Dividing one duration by another gives a plain, truncated count, which must be computed as in
  // fetchDiscovery for the comparison below to hold.
  const long long period = std::chrono::steady_clock::now().time_since_epoch() / kPartialDiscoveryRetry;
  if ((*first)->period == period) return first;
  return discoverer_.Shared<RoundDiscovery>(Sprintf("discovery|%d", period), read);
}

Result<Resolved> Round::Resolve(const std::string& group, const std::string& kind) {
  Result<std::shared_ptr<const RoundDiscovery>> discovery = Discovery();
  if (!discovery) return Fail(Wrapf(discovery.error(), "failed to read the served resources"));
  Resolved resolved;
  // A served kind wins even if its group is also listed as failed. When neither lookup matches,
  // both fields stay empty: the group is not known to have failed, and the kind is not served.
  if (const auto found = (*discovery)->kinds.find({group, kind}); found != (*discovery)->kinds.end()) {
    resolved.resource = found->second;
  } else if (const auto failed = (*discovery)->failedGroups.find(group); failed != (*discovery)->failedGroups.end()) {
    resolved.unavailable = Sprintf("the API group %q did not answer discovery: %s", group, failed->second);
  }
  return resolved;
}

Result<std::shared_ptr<const NameIndex>> Round::Names(const ResourceInfo& resource, const std::string& ns) {
  // Cluster-scoped resources drop the namespace, so callers from different namespaces share one
  // key and one list.
  const std::string where = resource.namespaced ? ns : std::string();
  return discoverer_.Shared<NameIndex>(
      Sprintf("names|%s|%s", resource.gvr.String(), where), [&]() -> Result<NameIndex> {
        NameIndex names;
        kube::ListOptions options;
        options.Limit = kRoundPageSize;
        // Each page hands back its continue token for the next request. The last callback empties
        // the index so a listing begun anew starts clean; emplace keeps the first UID seen for a
        // name, so a leftover entry would otherwise beat the newer one.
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

// An error means that discovery or the list failed. A Lookup with all fields empty means the
// object was not found and there is no reason to expect it later.
Result<Round::Lookup> Round::Find(const std::string& group, const std::string& kind, const std::string& ns,
                                  const std::string& name) {
  Result<Resolved> resolved = Resolve(group, kind);
  if (!resolved) return Fail(resolved.error());
  Lookup lookup;
  if (!resolved->resource) {
    // This stays empty when the kind is simply not served, so callers can tell that from a group
    // that did not answer.
    lookup.notYet = resolved->unavailable;
    return lookup;
  }
  // Must come before Names: an empty namespace would list the resource across all namespaces and
  // could match an unrelated object of the same name.
  if (ns.empty() && resolved->resource->namespaced) {
    lookup.leftOut = Sprintf("%s is namespaced and cannot own a cluster-scoped object", kind);
    return lookup;
  }
  Result<std::shared_ptr<const NameIndex>> names = Names(*resolved->resource, ns);
  if (!names) return Fail(names.error());
  if (const auto found = (*names)->find(name); found != (*names)->end()) {
    lookup.uid = found->second;
    // This is the version discovery prefers, which may differ from the one the owner was backed up
    // with.
    lookup.apiVersion = kube::APIVersionString(resolved->resource->gvr.Group, resolved->resource->gvr.Version);
  }
  return lookup;
}

std::optional<BelongingFacts> Round::LiveFacts(const OwnerHop& hop, const std::string& ns) {
  Result<std::shared_ptr<const std::optional<BelongingFacts>>> facts = discoverer_.Shared<std::optional<BelongingFacts>>(
      Sprintf("facts|%s|%s|%s|%s", hop.Group, hop.Kind, ns, hop.Name),
      [&]() -> Result<std::optional<BelongingFacts>> {
        Result<Resolved> resolved = Resolve(hop.Group, hop.Kind);
        // Failures here become a successful empty answer, not an error, so one unreadable owner
        // does not stop the walk up the owner chain.
        if (!resolved || !resolved->resource) return std::optional<BelongingFacts>();
        Result<json> live = client_->Get(resolved->resource->gvr, resolved->resource->namespaced ? ns : "", hop.Name);
        if (!live) return std::optional<BelongingFacts>();
        const json& meta = MemberOf(*live, "metadata");
        return std::optional<BelongingFacts>(BelongingFacts{ClusterLabelOf(meta), LiveOwnerHops(meta)});
      });
  if (!facts) return std::nullopt;
  return **facts;
}

Result<std::shared_ptr<const AwaitingScan>> Round::Awaiting(const std::string& marker) {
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
        // Resources that cannot be both listed and patched are passed over without an entry in
        // skipped.
        if (!resource.Namespaced || !Has(resource.Verbs, "list") || !Has(resource.Verbs, "patch")) continue;
        const kube::GroupVersionResource gvr{gv->Group, gv->Version, resource.Name};
        if (Status listed = scanResource(gvr, resource.Kind, options, scan); !listed) {
          if (kube::IsNotFound(listed.error())) continue;  // gone since discovery
          logger_.Warnf("the objects of %q awaiting their owners are not checked this round: %s",
                        gvr.GR().String(), listed.error().Text());
          // Recording the failure and going on keeps one unreadable resource from hiding the
          // awaiting objects of the others.
          scan.skipped.push_back(Sprintf("%s (%s)", gvr.GR().String(), listed.error().Text()));
        }
      }
    }
    return scan;
  });
}

Result<std::shared_ptr<const Belonging>> Round::BelongingIn(const std::string& marker, const std::string& ns) {
  return discoverer_.Shared<Belonging>("belonging|" + marker + "|" + ns, [&]() -> Result<Belonging> {
    Result<std::shared_ptr<const AwaitingScan>> scan = Awaiting(marker);
    if (!scan) return Fail(scan.error());
    const auto [from, to] = (*scan)->byNamespace.equal_range(ns);
    // The pointers lead into the shared scan, which the local scan variable keeps alive until this
    // reader returns.
    std::map<OwnerHop, const AwaitingObject*> awaiting;
    for (auto at = from; at != to; ++at) {
      awaiting.emplace(OwnerHop{at->second.group, at->second.kind, at->second.name}, &at->second);
    }
    const BelongingLookup lookup = [&](const OwnerHop& hop) -> std::optional<BelongingFacts> {
      // Owners that are themselves awaiting are answered from the scan without a request; the rest
      // are read live.
      if (const auto found = awaiting.find(hop); found != awaiting.end()) return found->second->facts;
      return LiveFacts(hop, ns);
    };
    Belonging belonging;
    for (auto at = from; at != to; ++at) belonging[at->second.text] = ClustersOf(at->second.facts, lookup);
    return belonging;
  });
}

Result<bool> Round::ResumeAfterRestore(const std::string& ns) {
  Result<std::shared_ptr<const bool>> on = discoverer_.Shared<bool>("resume|" + ns, [&]() -> Result<bool> {
    // The comma means "and": the first label need only exist, the second must have the given
    // value.
    const std::string selector = Sprintf("%s,%s=%s", core::kPluginConfigLabel,
                                         core::kPluginKindLabel, core::kRestoreKindLabelValue);
    Result<std::vector<kube::StringPairs>> maps = client_->ListConfigMapData(ns, selector);
    if (!maps) return Fail(Wrapf(maps.error(), "failed to list configmaps"));
    // With no matching configmap resuming is off; with several, just the first returned is
    // consulted.
    if (maps->empty()) return false;
    const std::string* value = kube::FindValue(maps->front(), core::kResumeAfterRestoreKey);
    if (value == nullptr || value->empty()) return false;
    // The match is exact, so "True" gets the warning below and counts as off, while a missing or
    // empty value is off silently.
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

Result<RoundDiscovery> Round::fetchDiscovery() {
  Result<kube::PartialDiscovery> found = client_->ServerPreferredResourcesPartial();
  if (!found) return Fail(found.error());
  RoundDiscovery made;
  made.period = std::chrono::steady_clock::now().time_since_epoch() / kPartialDiscoveryRetry;
  for (const kube::APIResourceList& list : found->Lists) {
    Result<kube::GroupVersion> gv = kube::ParseGroupVersion(list.GroupVersion);
    if (!gv) continue;
    for (const kube::APIResource& resource : list.Resources) {
      // emplace keeps the first resource listed for a group and kind; later duplicates are
      // dropped.
      made.kinds.emplace(std::make_pair(gv->Group, resource.Kind),
                         ResourceInfo{{gv->Group, gv->Version, resource.Name}, resource.Namespaced});
    }
  }
  for (const auto& [group, why] : found->FailedGroups) {
    logger_.Warnf("the API group %q does not answer discovery, its objects are looked for again later: %s", group,
                  why);
  }
  // The moves come last because the loops above still read both members.
  made.failedGroups = std::move(found->FailedGroups);
  made.lists = std::move(found->Lists);
  return made;
}

// Lists one resource across all namespaces. Objects collect in a local vector and reach the scan
// after the last page succeeds, so a failure midway adds nothing partial.
Status Round::scanResource(const kube::GroupVersionResource& gvr, const std::string& kind,
                           kube::ListOptions options, AwaitingScan& scan) {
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
          // For example, a Secret "app-tls" in namespace "db" gives "Secret db/app-tls", the key
          // BelongingIn files its result under.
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

}  // namespace cbp::restore
