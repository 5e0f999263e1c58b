/*
 * Pins down how kinds become resource names and which resources a backup considers. KindToResource
 * applies a spelling rule, ServedResource prefers the name found in discovery lists and falls back
 * to that rule, and ToResourceIdentifier prefers the name a record carries and otherwise uses the
 * rule. ResourceIdentity gives the text form used in log messages, and ResourcePredicate filters
 * by group suffix and supported verbs. Nearly all of it is tabular, so a new rule is covered by
 * adding a row.
 */
#include "plugin/core/resource_rules.h"

#include <gtest/gtest.h>

#include "plugin/core/resource_predicate.h"
#include "support/captured_fd.h"

namespace cbp::core {
namespace {

using cbp::testing::CapturedFd;

// The rule lower-cases the kind and then looks at its ending: "s" takes "es", "y" becomes "ies",
// anything else takes "s", and a kind ending in "endpoints" stays as it is. It does not look at
// the letter before the "y", so Gateway turns into gateway and then gatewaies. The last row shows
// that lower-casing covers letters outside ASCII.
TEST(KindToResourceTest, Table) {
  struct Case {
    std::string kind, resource;
  } cases[] = {
      {"Cluster", "clusters"},
      {"ClusterClass", "clusterclasses"},
      {"QelvarClusterIdentity", "qelvarclusteridentities"},
      {"GlobalInClusterIPPool", "globalinclusterippools"},
      {"Endpoints", "endpoints"},
      {"MyEndpoints", "myendpoints"},
      {"Secret", "secrets"},
      {"Gateway", "gatewaies"},
      {"Policy", "policies"},
      {"Ingress", "ingresses"},
      {"Ä", "äs"},
  };
  for (const auto& c : cases) {
    const kube::GroupVersionResource gvr = KindToResource("g.io", "v1", c.kind);
    EXPECT_EQ(gvr.Resource, c.resource) << c.kind;
    EXPECT_EQ(gvr.Group, "g.io");
    EXPECT_EQ(gvr.Version, "v1");
  }
  // Without a kind the result is wholly empty; the group and version passed in are dropped as
  // well.
  EXPECT_EQ(KindToResource("g.io", "v1", ""), kube::GroupVersionResource{});
}

// The served plural of a kind, found by group and kind in discovery's
// lists; the rule only for what discovery does not serve.
TEST(ServedResourceTest, Table) {
  using Names = std::vector<std::pair<std::string, std::string>>;  // plural, kind
  // The resources made here leave their own Group and Version empty, so a match can rely only on
  // the group version of the list around them.
  auto list = [](std::string groupVersion, Names resources) {
    kube::APIResourceList made{std::move(groupVersion), {}};
    for (auto& [name, kind] : resources) {
      kube::APIResource r;
      r.Name = std::move(name);
      r.Kind = std::move(kind);
      made.Resources.push_back(std::move(r));
    }
    return made;
  };
  // The rule would miss several of these names: it makes gatewaies of Gateway and
  // hostfirmwaresettingses of HostFirmwareSettings. The last list serves one kind under two names,
  // and the first of them is expected to win.
  const std::vector<kube::APIResourceList> served = {
      list("v1", {{"secrets", "Secret"}, {"endpoints", "Endpoints"}}),
      list("gateway.networking.k8s.io/v1", {{"gateways", "Gateway"}}),
      list("edge.example.test/v1alpha1", {{"edgegateways", "Gateway"}}),
      list("mesh.example.test/v1", {{"meshes", "Mesh"}}),
      list("metal.example.test/v1alpha1", {{"hostfirmwaresettings", "HostFirmwareSettings"}}),
      list("twice.example.test/v1", {{"firsts", "Twice"}, {"seconds", "Twice"}}),
  };
  struct Case {
    std::string group, version, kind, resource;
  } cases[] = {
      {"gateway.networking.k8s.io", "v1", "Gateway", "gateways"},
      // The same kind in another group is another resource.
      {"edge.example.test", "v1alpha1", "Gateway", "edgegateways"},
      // The version asked for is kept: the plural is the same in every version.
      {"mesh.example.test", "v2", "Mesh", "meshes"},
      {"metal.example.test", "v1alpha1", "HostFirmwareSettings", "hostfirmwaresettings"},
      {"", "v1", "Secret", "secrets"},
      {"twice.example.test", "v1", "Twice", "firsts"},
      // Not served: the rule.
      {"other.example.test", "v1", "Gateway", "gatewaies"},
      {"gateway.networking.k8s.io", "v1", "GatewayClass", "gatewayclasses"},
  };
  // A served group is not enough for a match. GatewayClass is looked up in a group that lists only
  // Gateway, so its name comes from the rule.
  for (const auto& c : cases) {
    EXPECT_EQ(ServedResource(served, c.group, c.version, c.kind),
              (kube::GroupVersionResource{c.group, c.version, c.resource}))
        << c.group << " " << c.kind;
  }
  // An empty kind gives an empty result here too, the same as KindToResource.
  EXPECT_EQ(ServedResource(served, "", "v1", ""), kube::GroupVersionResource{});
}

TEST(ToResourceIdentifierTest, Table) {
  // The resource is empty unless a row sets it, and an empty one leaves the name to be worked out
  // from the kind.
  auto record = [](std::string apiVersion, std::string kind, std::string ns, std::string name,
                   std::string resource = "") {
    kube::ObjectMeta r;
    r.APIVersion = std::move(apiVersion);
    r.Kind = std::move(kind);
    r.Namespace = std::move(ns);
    r.Name = std::move(name);
    r.Resource = std::move(resource);
    return r;
  };
  // Bad input does not fail but loses parts. With the apiVersion "a/b/c" the group comes out empty
  // while the kind still yields "things"; with an empty kind both group and resource are empty,
  // though the apiVersion is valid. Namespace and name are kept in either case.
  struct Case {
    kube::ObjectMeta record;
    ResourceIdentifier want;
    std::string groupResource;
  } cases[] = {
      {record("ipam.cluster.x-k8s.io/v1alpha2", "InClusterIPPool", "ns1", "pool"),
       {"ipam.cluster.x-k8s.io", "inclusterippools", "ns1", "pool"},
       "inclusterippools.ipam.cluster.x-k8s.io"},
      {record("v1", "Secret", "ns1", "s"), {"", "secrets", "ns1", "s"}, "secrets"},
      {record("infrastructure.cluster.x-k8s.io/v1beta1", "QelvarClusterIdentity", "", "id"),
       {"infrastructure.cluster.x-k8s.io", "qelvarclusteridentities", "", "id"},
       "qelvarclusteridentities.infrastructure.cluster.x-k8s.io"},
      {record("a/b/c", "Thing", "ns", "n"), {"", "things", "ns", "n"}, "things"},
      {record("g.io/v1", "", "ns", "n"), {"", "", "ns", "n"}, ""},
      // A record that names the resource it was listed from: that one.
      {record("gateway.networking.k8s.io/v1", "Gateway", "ns1", "g", "gateways"),
       {"gateway.networking.k8s.io", "gateways", "ns1", "g"},
       "gateways.gateway.networking.k8s.io"},
      {record("v1", "Secret", "ns1", "s", "secrets"), {"", "secrets", "ns1", "s"}, "secrets"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToResourceIdentifier(c.record), c.want) << c.record.APIVersion << " " << c.record.Kind;
    // In the core group, where the group is empty, the resource stands alone with no dot after it.
    EXPECT_EQ(c.want.GroupResource(), c.groupResource);
  }
}

// The form is kind and group, then namespace/name, then UID. The version is left out, and so is
// the dot when there is no group.
TEST(ResourceIdentityTest, Forms) {
  kube::ObjectMeta m;
  m.APIVersion = "cluster.x-k8s.io/v1beta1";
  m.Kind = "Machine";
  m.Namespace = "ns1";
  m.Name = "m1";
  m.UID = "u1";
  EXPECT_EQ(ResourceIdentity(m), "Machine.cluster.x-k8s.io, ns1/m1, u1");
  m.APIVersion = "v1";
  m.Kind = "Namespace";
  // The slash stays when the namespace is empty, so cluster-scoped objects read "/m1".
  m.Namespace = "";
  EXPECT_EQ(ResourceIdentity(m), "Namespace, /m1, u1");
  // An apiVersion that cannot be parsed gives the same text as the core group, not an error.
  m.APIVersion = "x/y/z";
  EXPECT_EQ(ResourceIdentity(m), "Namespace, /m1, u1");
}

TEST(ResourcePredicateTest, MatchTable) {
  // The rows with shorter verb lists show that get and list alone, or with create added, do not
  // pass.
  const std::vector<std::string> all = {"create", "delete", "get", "list", "patch", "watch"};
  auto resource = [](std::string name, std::vector<std::string> verbs) {
    kube::APIResource r;
    r.Name = std::move(name);
    r.Kind = "K";
    r.Verbs = std::move(verbs);
    return r;
  };
  // With suffixes given, the core group, which has no name to test, passes for secrets, services
  // and configmaps but not for pods. With no suffixes every group is accepted, pods included, and
  // only the verbs and a readable group version still count.
  struct Case {
    std::vector<std::string> suffixes;
    std::string gv;
    kube::APIResource resource;
    bool want;
  } cases[] = {
      {{"cluster.x-k8s.io", "corvane.io"}, "ipam.cluster.x-k8s.io/v1alpha2", resource("inclusterippools", all), true},
      {{"cluster.x-k8s.io", "corvane.io"}, "infrastructure.cluster.x-k8s.io/v1beta1", resource("qelvarvms", all), true},
      {{"cluster.x-k8s.io", "corvane.io"}, "run.corvane.io/v1alpha3", resource("clusterbootstraps", all), true},
      {{"cluster.x-k8s.io", "corvane.io"}, "apps/v1", resource("deployments", all), false},
      {{"cluster.x-k8s.io", "corvane.io"}, "v1", resource("secrets", all), true},
      {{"cluster.x-k8s.io", "corvane.io"}, "v1", resource("services", all), true},
      {{"cluster.x-k8s.io", "corvane.io"}, "v1", resource("configmaps", all), true},
      {{"cluster.x-k8s.io", "corvane.io"}, "v1", resource("pods", all), false},
      // A plain suffix test: no "." boundary is required.
      {{"cluster.x-k8s.io"}, "xcluster.x-k8s.io/v1", resource("things", all), true},
      {{}, "apps/v1", resource("deployments", all), true},
      {{}, "v1", resource("pods", all), true},
      {{}, "v1", resource("componentstatuses", {"get", "list"}), false},
      {{"cluster.x-k8s.io"}, "cluster.x-k8s.io/v1beta1", resource("clusters", {"create", "get", "list"}), false},
      {{}, "a/b/c", resource("x", all), false},
  };
  for (const auto& c : cases) {
    // Each case gets its own capture, which keeps the predicate's log lines out of the test
    // output.
    CapturedFd out(2);
    const ResourcePredicate predicate(NewPluginLogger(), c.suffixes);
    EXPECT_EQ(predicate.Match(c.gv, c.resource), c.want) << c.gv << " " << c.resource.Name;
  }
}

TEST(ResourcePredicateTest, LogLines) {
  CapturedFd out(2);
  // No suffixes are given, so the group filter lets everything through and the calls below get as
  // far as the verb check.
  const ResourcePredicate predicate(NewPluginLogger(), {});
  kube::APIResource r;
  r.Name = "componentstatuses";
  r.Kind = "ComponentStatus";
  r.Verbs = {"get", "list"};
  // The message is built from the resource's own Group and Version, not from the first argument.
  // Both are still empty here, hence "Resource /, Kind=ComponentStatus" although "v1" is passed.
  predicate.Match("v1", r);
  r.Group = "g.io";
  r.Version = "v2";
  predicate.Match("g.io/v2", r);
  // The resource still lacks verbs, but the unreadable group version is what gets reported, and at
  // error level instead of info.
  predicate.Match("a/b/c", r);
  const std::string log = out.Read();
  EXPECT_NE(log.find(R"("@message":"Resource /, Kind=ComponentStatus do not support all verbs, they can't be B/R via api-server, skip.","level":"info")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("@message":"Resource g.io/v2, Kind=ComponentStatus do not support all verbs)"),
            std::string::npos);
  EXPECT_NE(log.find(R"("@message":"failed to pare group version for a/b/c: unexpected GroupVersion string: a/b/c","level":"error")"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace cbp::core
