// The pure parts of the restore: reading a backed-up object's owner
// references, deciding what concerns Cluster API, joining references with
// the live object's, and the operation IDs.
#include "plugin/restore/owner_links.h"

#include <gtest/gtest.h>

#include <map>

#include "plugin/restore/restore_operation.h"

namespace cbp::restore {
namespace {

using nlohmann::json;

// Takes any JSON value as the reference list, so the tests can also put null or a plain string
// where an array belongs.
json WithOwners(json refs) { return {{"metadata", {{"name", "m1"}, {"ownerReferences", std::move(refs)}}}}; }

// A malformed entry costs only itself: it is left out and adds one problem, while the good entries
// are still returned. A missing or null list is normal and adds none, but a list of the wrong type
// counts as one problem.
TEST(ReadBackedUpOwnersTest, KeepsWellFormedEntriesAndNamesTheOthers) {
  struct Case {
    const char* name;
    json object;
    std::vector<BackedUpOwner> want;
    // Of the four entries in "bad entries left out", three count: the number 42, the one without
    // apiVersion and the one with an empty name. The Secret is kept, and its "yes" for controller
    // reads as false without being a problem.
    std::size_t problems;
  } cases[] = {
      {"none", json{{"metadata", {{"name", "m1"}}}}, {}, 0},
      {"null", WithOwners(nullptr), {}, 0},
      {"not a list", WithOwners("MachineSet/ms1"), {}, 1},
      {"flags copied",
       WithOwners(json::array({{{"apiVersion", "cluster.x-k8s.io/v1beta1"}, {"kind", "MachineSet"},
                                {"name", "ms1"}, {"uid", "old"}, {"controller", true},
                                {"blockOwnerDeletion", true}}})),
       {{"cluster.x-k8s.io/v1beta1", "MachineSet", "ms1", true, true}},
       0},
      {"bad entries left out",
       WithOwners(json::array({42,
                               {{"kind", "Cluster"}, {"name", "c1"}},
                               {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", ""}},
                               {{"apiVersion", "v1"}, {"kind", "Secret"}, {"name", "s1"}, {"controller", "yes"}}})),
       {{"v1", "Secret", "s1", false, false}},
       3},
      {"not an object", json::array(), {}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> problems;
    EXPECT_EQ(ReadBackedUpOwners(c.object, problems), c.want) << c.name;
    EXPECT_EQ(problems.size(), c.problems) << c.name;
  }
}

// One ground is enough. The group is compared without its version and must match whole or after a
// dot, so infrastructure.cluster.x-k8s.io counts and notcluster.x-k8s.io does not. The v1
// ConfigMap counts although neither its group nor its owner belongs to Cluster API, whereas a
// Secret of example.com does not.
TEST(ConcernsClusterAPITest, ByGroupOwnerKindOrLabel) {
  const BackedUpOwner machine{"cluster.x-k8s.io/v1beta2", "Machine", "m1"};
  const BackedUpOwner deployment{"apps/v1", "Deployment", "d1"};
  const BackedUpOwner configMap{"v1", "ConfigMap", "cm1"};
  struct Case {
    const char* name;
    json item;
    std::vector<BackedUpOwner> owners;
    bool want;
  } cases[] = {
      {"Cluster API group", {{"apiVersion", "cluster.x-k8s.io/v1beta1"}, {"kind", "MachineSet"}}, {deployment}, true},
      {"provider group", {{"apiVersion", "infrastructure.cluster.x-k8s.io/v1beta1"}, {"kind", "QelvarVM"}}, {deployment}, true},
      {"owned by Cluster API", {{"apiVersion", "apps/v1"}, {"kind", "ReplicaSet"}}, {machine}, true},
      {"a ConfigMap owned by a ConfigMap", {{"apiVersion", "v1"}, {"kind", "ConfigMap"}}, {configMap}, true},
      {"labelled", {{"apiVersion", "apps/v1"}, {"kind", "ReplicaSet"}, {"metadata", {{"labels", {{"cluster.x-k8s.io/cluster-name", "c1"}}}}}}, {deployment}, true},
      {"unrelated", {{"apiVersion", "apps/v1"}, {"kind", "ReplicaSet"}}, {deployment}, false},
      {"look-alike group", {{"apiVersion", "notcluster.x-k8s.io/v1"}, {"kind", "Thing"}}, {deployment}, false},
      {"a Secret of another group", {{"apiVersion", "example.com/v1"}, {"kind", "Secret"}}, {deployment}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ConcernsClusterAPI(c.item, c.owners), c.want) << c.name;
}

// Live references keep their place and found owners follow in order. Kubernetes refuses an object
// with two controller references, so a found controller is dropped whole when the live object
// already has a different one; the plain owner c1 is still added in that case.
TEST(JoinOwnerReferencesTest, AddsFoundOwnersOnceAndNeverASecondController) {
  const FoundOwner controller{{"cluster.x-k8s.io/v1beta1", "MachineSet", "ms1", true, true}, "new-ms1"};
  const FoundOwner cluster{{"cluster.x-k8s.io/v1beta1", "Cluster", "c1", false, false}, "new-c1"};
  // Carries the same UID as the found controller, so joining must not list new-ms1 twice.
  const json adopted = json::array({{{"apiVersion", "cluster.x-k8s.io/v1beta1"}, {"kind", "MachineSet"},
                                     {"name", "ms1"}, {"uid", "new-ms1"}, {"controller", true}}});
  const json otherController = json::array({{{"apiVersion", "x/v1"}, {"kind", "Other"}, {"name", "o"},
                                             {"uid", "o-uid"}, {"controller", true}}});
  struct Case {
    const char* name;
    json live;
    std::vector<FoundOwner> found;
    std::vector<std::string> wantUIDs;
  } cases[] = {
      {"none yet", nullptr, {controller, cluster}, {"new-ms1", "new-c1"}},
      {"already there", adopted, {controller, cluster}, {"new-ms1", "new-c1"}},
      {"adopted by another controller", otherController, {controller, cluster}, {"o-uid", "new-c1"}},
      {"nothing found", nullptr, {}, {}},
  };
  for (const Case& c : cases) {
    // A null live value stands for an object without references and is treated as an empty list.
    const json joined = JoinOwnerReferences(c.live, c.found);
    std::vector<std::string> uids;
    for (const json& ref : joined) uids.push_back(ref["uid"]);
    EXPECT_EQ(uids, c.wantUIDs) << c.name;
  }
  // Checks a whole written reference: the names and flags come from the backup, but the UID is
  // that of the owner found now, since a restored owner has a new one. The comparison is of parsed
  // JSON, so key order does not matter.
  const json joined = JoinOwnerReferences(nullptr, {controller});
  EXPECT_EQ(joined, json::parse(R"([{"apiVersion":"cluster.x-k8s.io/v1beta1","kind":"MachineSet","name":"ms1",
                                    "uid":"new-ms1","controller":true,"blockOwnerDeletion":true}])"));
}

// An ID carries the whole operation in its text, so decoding needs no stored state and must give
// back an equal value. Anything that does not have the exact form is refused with an error rather
// than partly read.
TEST(OperationIDTest, RoundTripsShortAndReadableAndRefusesWhatItDidNotMake) {
  // The cases include an empty group, as core kinds have, and an empty namespace, as cluster-wide
  // kinds have. The last one holds 253 + 63 + 63 + 253 = 632 characters of names before the prefix
  // and separators are added.
  const RestoreOperation cases[] = {
      {OperationKind::kOwnerReferences, "cluster.x-k8s.io", "Machine", "ns-new", "m1", true},
      {OperationKind::kCluster, "cluster.x-k8s.io", "Cluster", "ns1", "c1", false},
      {OperationKind::kOwnerReferences, "", "ConfigMap", "ns1", "shared", true},
      {OperationKind::kOwnerReferences, "rbac.authorization.k8s.io", "ClusterRole", "", "system:capi:manager", true},
      // The longest names a server accepts still fit.
      {OperationKind::kOwnerReferences, std::string(253, 'g'), std::string(63, 'K'), std::string(63, 'n'),
       std::string(253, 'm'), true},
  };
  for (const RestoreOperation& op : cases) {
    Result<std::string> id = EncodeOperationID(op);
    ASSERT_TRUE(id.has_value()) << id.error().Text();
    EXPECT_LE(id->size(), kMaxOperationIDBytes);
    Result<RestoreOperation> decoded = DecodeOperationID(*id);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    EXPECT_EQ(*decoded, op) << *id;
  }
  // The loop above has asserted that each case encodes, so the results are dereferenced here
  // without a check.
  EXPECT_EQ(*EncodeOperationID(cases[0]),
            "cluster-backup-plugin/restore/v2:owner-references:marked:cluster.x-k8s.io:Machine:ns-new:m1");
  // The empty namespace leaves two colons side by side. Colons inside the name become %3A,
  // otherwise the split into fields would find too many.
  EXPECT_EQ(*EncodeOperationID(cases[3]),
            "cluster-backup-plugin/restore/v2:owner-references:marked:rbac.authorization.k8s.io:ClusterRole::"
            "system%3Acapi%3Amanager");
  // A name that would push the ID over the limit gives an error. Cutting it short would yield an
  // ID that names another object.
  EXPECT_FALSE(EncodeOperationID({OperationKind::kOwnerReferences, "g", "K", "ns", std::string(2000, 'm'), true})
                   .has_value());

  // After the v2 prefix come exactly six fields: five or seven are refused, and so are an unknown
  // kind, a flag other than the known words, an empty name and a space in the namespace. Group and
  // namespace may be empty, the name may not. An older prefix and a huge input are refused too.
  for (const std::string& id : {std::string(""), std::string("op-1"),
                                std::string("cluster-backup-plugin/restore/v1:e30"),
                                std::string("cluster-backup-plugin/restore/v2:cluster:marked:g:K:ns"),
                                std::string("cluster-backup-plugin/restore/v2:cluster:marked:g:K:ns:n:extra"),
                                std::string("cluster-backup-plugin/restore/v2:other:marked:g:K:ns:n"),
                                std::string("cluster-backup-plugin/restore/v2:cluster:maybe:g:K:ns:n"),
                                std::string("cluster-backup-plugin/restore/v2:cluster:marked:g:K:ns:"),
                                std::string("cluster-backup-plugin/restore/v2:cluster:marked:g:K:n s:n"),
                                std::string(100000, 'x')}) {
    Result<RestoreOperation> refused = DecodeOperationID(id);
    ASSERT_FALSE(refused.has_value()) << id;
    // The wording is the same for each refusal, whatever part of the ID was wrong.
    EXPECT_NE(refused.error().Text().find("was not made by this plugin"), std::string::npos) << refused.error().Text();
  }
}

// A short list is stored as plain JSON, readable in the annotation, and a long one is compressed
// behind a "deflate:" prefix. Decoding tells the two apart by that prefix and must return the same
// owners in the same order.
TEST(OwnersAnnotationTest, RoundTripsPlainOrDeflatedAndRefusesWhatItDidNotMake) {
  const std::vector<BackedUpOwner> few = {{"cluster.x-k8s.io/v1beta1", "MachineSet", "ms1", true, true},
                                          {"cluster.x-k8s.io/v1beta1", "Cluster", "c1", false, false}};
  // A ConfigMap shared by many ClusterResourceSets has an owner for each.
  std::vector<BackedUpOwner> many;
  // Each owner takes close to 80 bytes as plain JSON, so 2000 of them come to over 100 KB, which
  // must shrink below the 8192 bytes checked later. The last flag alternates, so a decoder that
  // lost track of single entries would be noticed.
  for (int k = 0; k < 2000; ++k) {
    many.push_back({"addons.cluster.x-k8s.io/v1beta2", "ClusterResourceSet", "crs-" + std::to_string(k), false,
                    k % 2 == 0});
  }
  // A const view of the list, so that both addresses in the loop below have the same pointer type,
  // which the braced list needs.
  const std::vector<BackedUpOwner>& shared = many;
  for (const std::vector<BackedUpOwner>* owners : {&few, &shared}) {
    const std::string value = EncodeOwnersAnnotation(*owners);
    EXPECT_EQ(value.starts_with("deflate:"), owners == &shared);
    EXPECT_LT(value.size(), 8192u) << value.size();
    Result<std::vector<BackedUpOwner>> decoded = DecodeOwnersAnnotation(value);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    EXPECT_EQ(*decoded, *owners);
  }
  // Fixes the stored form: one array of five values for each owner, without key names to save
  // space.
  EXPECT_EQ(EncodeOwnersAnnotation(few),
            R"([["cluster.x-k8s.io/v1beta1","MachineSet","ms1",true,true],["cluster.x-k8s.io/v1beta1","Cluster","c1",false,false]])");

  // Decoding is all or nothing. An owner with three of its five values, or with "no" as text for a
  // flag, spoils the whole annotation, unlike the reader of backed-up objects, which takes a flag
  // of the wrong type as false.
  for (const char* value : {"", "{}", "[1]", R"([["v1","ConfigMap","cm"]])", "deflate:!!", "deflate:AAAA",
                            R"([["v1","ConfigMap","cm",false,"no"]])"}) {
    EXPECT_FALSE(DecodeOwnersAnnotation(value).has_value()) << value;
  }
}

// The walk starts from the object's own facts, a cluster label and its owners, and asks the lookup
// for the facts of further owners. The answer is a set, so it can name several clusters or none.
TEST(ClustersOfTest, FollowsTheLabelAndTheOwnerChain) {
  const OwnerHop md{"cluster.x-k8s.io", "MachineDeployment", "md1"};
  const OwnerHop ms{"cluster.x-k8s.io", "MachineSet", "ms1"};
  const OwnerHop crs{"addons.cluster.x-k8s.io", "ClusterResourceSet", "crs1"};
  const OwnerHop loopA{"example.com", "Loop", "a"}, loopB{"example.com", "Loop", "b"};
  // The chain ms1, md1, c1 needs two lookups before the Cluster is reached. The two loop entries
  // own each other, and crs1 is present but leads nowhere.
  const std::map<OwnerHop, BelongingFacts> live = {
      {ms, {"", {md}}},
      {md, {"", {{"cluster.x-k8s.io", "Cluster", "c1"}}}},
      {crs, {"", {}}},
      {loopA, {"", {loopB}}},
      {loopB, {"", {loopA}}},
  };
  int lookups = 0;
  const BelongingLookup lookup = [&](const OwnerHop& hop) -> std::optional<BelongingFacts> {
    ++lookups;
    const auto found = live.find(hop);
    // An owner that no longer exists ends its branch without an error.
    if (found == live.end()) return std::nullopt;
    return found->second;
  };
  // A label does not stop the walk: "label and chain" yields both c2 from the label and c1 from
  // the owners. An owner of kind Cluster counts only in the cluster.x-k8s.io group.
  struct Case {
    const char* name;
    BelongingFacts object;
    std::set<std::string> want;
  } cases[] = {
      {"its label", {"c2", {}}, {"c2"}},
      {"a Cluster owner", {"", {{"cluster.x-k8s.io", "Cluster", "c3"}}}, {"c3"}},
      {"a Cluster of another group is no Cluster", {"", {{"example.com", "Cluster", "c3"}}}, {}},
      {"through its owners", {"", {ms}}, {"c1"}},
      {"label and chain", {"c2", {ms}}, {"c1", "c2"}},
      {"an owner that belongs to none", {"", {crs}}, {}},
      {"an owner that is not there", {"", {{"cluster.x-k8s.io", "MachineSet", "gone"}}}, {}},
      {"a cycle ends", {"", {loopA}}, {}},
  };
  for (const Case& c : cases) {
    // The lambda counts into this variable by reference, so it is reset for each case.
    lookups = 0;
    EXPECT_EQ(ClustersOf(c.object, lookup), c.want) << c.name;
    // Bounds the work as well as the result: a walk that kept circling between a and b would go
    // over three.
    EXPECT_LE(lookups, 3) << c.name;
  }
  // A chain longer than followed is cut.
  std::map<OwnerHop, BelongingFacts> chain;
  // Link 0 is owned by link 1 and so on up to link 20, whose owner is the Cluster "far".
  for (int k = 0; k < 20; ++k) {
    chain[{"example.com", "Link", std::to_string(k)}] = {"", {{"example.com", "Link", std::to_string(k + 1)}}};
  }
  chain[{"example.com", "Link", "20"}] = {"", {{"cluster.x-k8s.io", "Cluster", "far"}}};
  // at() throws for a key that is not in the map, so the walk must recognise the Cluster from the
  // reference itself and not look it up.
  const BelongingLookup walk = [&](const OwnerHop& hop) -> std::optional<BelongingFacts> { return chain.at(hop); };
  // From link 0 the Cluster lies behind 21 links, too far to be followed, and the result is empty
  // rather than an error. From link 15 only six links, 15 to 20, come before it, and it is found.
  EXPECT_EQ(ClustersOf({"", {{"example.com", "Link", "0"}}}, walk), std::set<std::string>{});
  EXPECT_EQ(ClustersOf({"", {{"example.com", "Link", "15"}}}, walk), std::set<std::string>{"far"});
}

}  // namespace
}  // namespace cbp::restore
