// The pure parts of the restore: reading a backed-up object's owner
// references, deciding what concerns Cluster API, joining references with
// the live object's, and the operation IDs.
#include "plugin/restore/owner_links.h"

#include <gtest/gtest.h>

#include "plugin/restore/restore_operation.h"

namespace cbp::restore {
namespace {

using nlohmann::json;

json WithOwners(json refs) { return {{"metadata", {{"name", "m1"}, {"ownerReferences", std::move(refs)}}}}; }

TEST(ReadBackedUpOwnersTest, KeepsWellFormedEntriesAndNamesTheOthers) {
  struct Case {
    const char* name;
    json object;
    std::vector<BackedUpOwner> want;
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

TEST(JoinOwnerReferencesTest, AddsFoundOwnersOnceAndNeverASecondController) {
  const FoundOwner controller{{"cluster.x-k8s.io/v1beta1", "MachineSet", "ms1", true, true}, "new-ms1"};
  const FoundOwner cluster{{"cluster.x-k8s.io/v1beta1", "Cluster", "c1", false, false}, "new-c1"};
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
    const json joined = JoinOwnerReferences(c.live, c.found);
    std::vector<std::string> uids;
    for (const json& ref : joined) uids.push_back(ref["uid"]);
    EXPECT_EQ(uids, c.wantUIDs) << c.name;
  }
  const json joined = JoinOwnerReferences(nullptr, {controller});
  EXPECT_EQ(joined, json::parse(R"([{"apiVersion":"cluster.x-k8s.io/v1beta1","kind":"MachineSet","name":"ms1",
                                    "uid":"new-ms1","controller":true,"blockOwnerDeletion":true}])"));
}

TEST(OperationIDTest, RoundTripsAndRefusesWhatItDidNotMake) {
  const RestoreOperation op{OperationKind::kOwnerReferences, "cluster.x-k8s.io/v1beta1", "Machine", "ns-new", "m1",
                            {{"cluster.x-k8s.io/v1beta1", "MachineSet", "ms1", true, true},
                             {"cluster.x-k8s.io/v1beta1", "Cluster", "c1", false, false}},
                            "restore-uid"};
  Result<RestoreOperation> decoded = DecodeOperationID(EncodeOperationID(op));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  EXPECT_EQ(*decoded, op);

  for (const std::string& id : {std::string(""), std::string("op-1"),
                                std::string("cluster-backup-plugin/restore/v1:!!!"),
                                std::string("cluster-backup-plugin/restore/v1:") + "e30",  // {}
                                std::string(100000, 'x')}) {
    Result<RestoreOperation> refused = DecodeOperationID(id);
    ASSERT_FALSE(refused.has_value()) << id;
    EXPECT_NE(refused.error().Text().find("was not made by this plugin"), std::string::npos) << refused.error().Text();
  }
}

}  // namespace
}  // namespace cbp::restore
