/*
 * Checks how a Graph links object records by owner UID and what it answers once built. Obj makes
 * the records, Build turns them into nodes, and the tests read the result through GetNode, IsRoot,
 * ListDependentResources and ListNodes. Results are compared as sets of UIDs, or as multisets
 * where repeated edges count, so the order of nodes is left open. Two of the tests also capture
 * descriptor 2 and search it for exact log text, so rewording those lines in the graph fails them.
 */
#include "plugin/core/graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "support/captured_fd.h"

namespace cbp::core {
namespace {

using cbp::testing::CapturedFd;

// Only the UID in an owner reference is real; the other three fields are filler that matches no
// record. A link found in these tests can therefore come from the UID alone.
kube::ObjectMeta Obj(std::string kind, std::string name, std::string uid,
                     std::vector<std::string> ownerUIDs = {}, kube::StringPairs labels = {},
                     std::string ns = "ns1") {
  kube::ObjectMeta m;
  m.APIVersion = "cluster.x-k8s.io/v1beta1";
  m.Kind = std::move(kind);
  m.Name = std::move(name);
  m.Namespace = std::move(ns);
  m.UID = std::move(uid);
  m.Labels = std::move(labels);
  for (auto& owner : ownerUIDs) m.OwnerReferences.push_back({"v", "K", "n", owner});
  return m;
}

// A set hides repeats, so a test that wants each object returned once must check the size of the
// list as well.
std::set<std::string> UIDs(const std::vector<const kube::ObjectRecord*>& records) {
  std::set<std::string> uids;
  for (const auto* r : records) uids.emplace(r->UID);
  return uids;
}

// A multiset keeps repeats, which makes a second edge between the same two nodes visible.
std::multiset<std::string> DependentUIDs(const Node& node) {
  std::multiset<std::string> uids;
  for (const Node* d : node.dependents) uids.emplace(d->resource->UID);
  return uids;
}

TEST(GraphTest, OwnersBuiltFirstWhateverTheOrder) {
  CapturedFd out(2);
  FieldLogger log = NewPluginLogger();
  // The level is lowered before the build so that debug lines reach the captured output too.
  log.GetLogger()->SetLevel(Level::kDebug);
  // The MachineSet is listed before its owning MachineDeployment.
  const std::vector<kube::ObjectMeta> records = {
      Obj("Machine", "m1", "u-m1", {"u-ms"}),
      Obj("MachineSet", "ms", "u-ms", {"u-md"}),
      Obj("MachineDeployment", "md", "u-md", {"u-c"}),
      Obj("Cluster", "c1", "u-c"),
  };
  Graph graph(log);
  ASSERT_TRUE(graph.Build(records).has_value());
  EXPECT_EQ(graph.Size(), 4u);
  EXPECT_TRUE(graph.IsRoot("u-c"));
  EXPECT_FALSE(graph.IsRoot("u-md"));
  EXPECT_EQ(DependentUIDs(*graph.GetNode("u-md")), std::multiset<std::string>{"u-ms"});
  // The starting node counts as part of its own result, so u-c is expected next to its three
  // descendants.
  EXPECT_EQ(UIDs(Graph::ListDependentResources(*graph.GetNode("u-c"))),
            (std::set<std::string>{"u-c", "u-md", "u-ms", "u-m1"}));
  const std::string lines = out.Read();
  EXPECT_NE(lines.find(R"("@message":"building graph...")"), std::string::npos);
  EXPECT_NE(lines.find(R"("@message":"graph built completed")"), std::string::npos);
  // Handling m1 first pulls in its owner ms, then md, then c1. When the build comes to the
  // MachineDeployment's own record, the node is already there, and this line shows that it is not
  // inserted twice.
  EXPECT_NE(lines.find(R"(resource(MachineDeployment.cluster.x-k8s.io, ns1/md, u-md) exists in the graph, skip)"),
            std::string::npos);
  EXPECT_NE(lines.find(R"(inserting owner(MachineSet.cluster.x-k8s.io, ns1/ms, u-ms) of resource(Machine.cluster.x-k8s.io, ns1/m1, u-m1) ...)"),
            std::string::npos);
  EXPECT_NE(lines.find(R"(add resource(Machine.cluster.x-k8s.io, ns1/m1, u-m1) as dependent of owner(MachineSet.cluster.x-k8s.io, ns1/ms, u-ms))"),
            std::string::npos);
  EXPECT_NE(lines.find(R"(resource(Cluster.cluster.x-k8s.io, ns1/c1, u-c) has no owner, insert it as root node)"),
            std::string::npos);
}

TEST(GraphTest, MissingOwnersAndSharedDependents) {
  CapturedFd out(2);
  const std::vector<kube::ObjectMeta> records = {
      Obj("Cluster", "c1", "u-c"),
      Obj("A", "a", "u-a", {"u-c"}),
      Obj("B", "b", "u-b", {"u-c"}),
      Obj("Shared", "s", "u-s", {"u-a", "u-b"}),         // two eligible owners
      Obj("Twice", "t", "u-t", {"u-a", "u-a"}),          // the same owner twice
      Obj("Half", "h", "u-h", {"u-other-ns", "u-a"}),    // one owner outside
      Obj("Orphan", "o", "u-o", {"u-gone1", "u-gone2"}), // all owners outside
  };
  Graph graph(NewPluginLogger());
  ASSERT_TRUE(graph.Build(records).has_value());
  // There is one edge per owner reference, not per owner: u-t names u-a twice and so appears
  // twice.
  EXPECT_EQ(DependentUIDs(*graph.GetNode("u-a")),
            (std::multiset<std::string>{"u-s", "u-t", "u-t", "u-h"}));
  EXPECT_EQ(DependentUIDs(*graph.GetNode("u-b")), std::multiset<std::string>{"u-s"});
  // One owner inside the list is enough to keep an object from being a root; u-h has u-a, while
  // both owners of u-o are missing.
  EXPECT_FALSE(graph.IsRoot("u-h"));
  EXPECT_TRUE(graph.IsRoot("u-o"));
  // u-s is reachable through u-a and u-b, and u-t by two edges from u-a, so a walk that did not
  // remember visited nodes would return more than six.
  const auto all = Graph::ListDependentResources(*graph.GetNode("u-c"));
  EXPECT_EQ(all.size(), 6u);  // every object once, the orphan not among them
  EXPECT_EQ(UIDs(all), (std::set<std::string>{"u-c", "u-a", "u-b", "u-s", "u-t", "u-h"}));
  EXPECT_EQ(UIDs(Graph::ListDependentResources(*graph.GetNode("u-s"))), std::set<std::string>{"u-s"});

  const std::string lines = out.Read();
  EXPECT_NE(lines.find(R"("@message":"the owner(u-other-ns) of resource Half.cluster.x-k8s.io, ns1/h, u-h doesn't exist in the eligible resource list")"),
            std::string::npos);
  EXPECT_NE(lines.find(R"(the owner(u-gone2) of resource Orphan.cluster.x-k8s.io, ns1/o, u-o doesn't exist)"),
            std::string::npos);
  EXPECT_NE(lines.find(R"("@message":"the owner of resource(Orphan.cluster.x-k8s.io, ns1/o, u-o) doesn't exist in the eligible resources, insert it as root node")"),
            std::string::npos);
  // The parenthesis after u-h ties this fragment to the message about root insertion. The message
  // for a single missing owner, expected above for the same object, prints the UID without it.
  EXPECT_EQ(lines.find("Half.cluster.x-k8s.io, ns1/h, u-h) doesn't exist in the eligible resources"),
            std::string::npos);
}

// Three kinds of cycle are built: a and b own each other below the cluster, s owns itself, and l1
// and l2 form a loop that no root leads to.
TEST(GraphTest, CyclesEndAndReturnEveryObjectOnce) {
  CapturedFd out(2);
  const std::vector<kube::ObjectMeta> records = {
      Obj("Cluster", "c1", "u-c"),
      Obj("A", "a", "u-a", {"u-c", "u-b"}),
      Obj("B", "b", "u-b", {"u-a"}),
      Obj("Self", "s", "u-s", {"u-s", "u-b"}),
      Obj("Loop1", "l1", "u-l1", {"u-l2"}),
      Obj("Loop2", "l2", "u-l2", {"u-l1"}),
  };
  Graph graph(NewPluginLogger());
  ASSERT_TRUE(graph.Build(records).has_value());
  // The walk goes from u-c to u-a, on to u-b and from there to u-s. The edges back to u-a and from
  // u-s to itself must not start it again.
  EXPECT_EQ(UIDs(Graph::ListDependentResources(*graph.GetNode("u-c"))),
            (std::set<std::string>{"u-c", "u-a", "u-b", "u-s"}));
  EXPECT_EQ(Graph::ListDependentResources(*graph.GetNode("u-c")).size(), 4u);
  EXPECT_EQ(UIDs(Graph::ListDependentResources(*graph.GetNode("u-l1"))),
            (std::set<std::string>{"u-l1", "u-l2"}));
  // The object that names itself is its own dependent.
  EXPECT_EQ(DependentUIDs(*graph.GetNode("u-s")), std::multiset<std::string>{"u-s"});
  // Both members of the loop have an owner in the list, so neither becomes a root; they can be
  // reached only by asking for one of them directly.
  EXPECT_FALSE(graph.IsRoot("u-l1"));
}

TEST(GraphTest, LongOwnerChainsDoNotExhaustTheStack) {
  std::vector<kube::ObjectMeta> records;
  constexpr int kDepth = 200000;
  // The deepest object comes first and the root last, so the very first record has 199,999
  // ancestors that are not in the graph yet. A build that recursed into owners would need that
  // many stack frames.
  for (int k = kDepth - 1; k >= 0; --k) {
    records.push_back(k == 0 ? Obj("K", "n0", "u0")
                             : Obj("K", "n" + std::to_string(k), "u" + std::to_string(k),
                                   {"u" + std::to_string(k - 1)}));
  }
  Graph graph(NewPluginLogger().WithField("quiet", true));
  graph.GetNode("x");
  CapturedFd out(2);
  ASSERT_TRUE(graph.Build(records).has_value());
  // The walk down from the root passes through the same 200,000 levels, so it must not recurse
  // either.
  EXPECT_EQ(Graph::ListDependentResources(*graph.GetNode("u0")).size(),
            static_cast<std::size_t>(kDepth));
}

TEST(GraphTest, ListNodes) {
  CapturedFd out(2);
  const std::vector<kube::ObjectMeta> records = {
      Obj("ClusterClass", "cc1", "u-cc1"),
      Obj("ClusterClass", "cc2", "u-cc2"),
      Obj("ClusterClass", "cc1", "u-cc1-ns2", {}, {}, "ns2"),
      Obj("QelvarVM", "vm1", "u-vm1", {}, {{"cluster.x-k8s.io/cluster-name", "c1"}}),
      Obj("QelvarVM", "vm2", "u-vm2", {}, {{"cluster.x-k8s.io/cluster-name", "c2"}}),
      Obj("QelvarVM", "vm3", "u-vm3"),
  };
  Graph graph(NewPluginLogger());
  ASSERT_TRUE(graph.Build(records).has_value());
  auto uids = [&](ListNodeOption option) {
    std::set<std::string> got;
    const auto nodes = graph.ListNodes(option);
    for (const Node* n : nodes.value()) got.emplace(n->resource->UID);
    return got;
  };
  // Empty fields of the option do not filter, so a default option returns all six nodes.
  EXPECT_EQ(uids({}).size(), 6u);
  EXPECT_EQ(uids({"", "ClusterClass", "", "cc1"}), (std::set<std::string>{"u-cc1", "u-cc1-ns2"}));
  EXPECT_EQ(uids({"", "ClusterClass", "ns1", "cc1"}), std::set<std::string>{"u-cc1"});
  // Kinds are compared with case: the lower-case spelling finds nothing and is not an error.
  EXPECT_EQ(uids({"", "clusterclass", "", ""}), std::set<std::string>{});
  EXPECT_EQ(uids({"cluster.x-k8s.io/cluster-name=c1", "QelvarVM", "", ""}),
            std::set<std::string>{"u-vm1"});
  // An object without the label satisfies "!=", which is why vm3 is returned along with vm2.
  EXPECT_EQ(uids({"cluster.x-k8s.io/cluster-name!=c1", "QelvarVM", "", ""}),
            (std::set<std::string>{"u-vm2", "u-vm3"}));
  // A selector that cannot be parsed is an error, not an empty result. Only the prefix is
  // compared, so the parser's own wording after it may change.
  const auto bad = graph.ListNodes({"a b c", "", "", ""});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("failed to parse option to label selector \"a b c\": "))
      << bad.error().Text();
}

}  // namespace
}  // namespace cbp::core
