// The Cluster backup action end to end against the fake API server loaded
// with the sample management cluster.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <tuple>

#include "fixtures/sample_cluster_expected.h"
#include "plugin/backup/backup_cluster_action.h"
#include "plugin/backup/plugin_config.h"
#include "plugin/core/constants.h"
#include "support/captured_fd.h"
#include "support/sample_cluster.h"

namespace cbp::backup {
namespace {

using cbp::testing::Backup;
using cbp::testing::CapturedFd;
using cbp::testing::SampleCluster;
using nlohmann::json;

using Id = std::tuple<std::string, std::string, std::string, std::string>;

std::multiset<Id> Ids(const std::vector<ResourceIdentifier>& ids) {
  std::multiset<Id> out;
  for (const auto& id : ids) out.emplace(id.Group, id.Resource, id.Namespace, id.Name);
  return out;
}

std::multiset<Id> Ids(const std::vector<fixtures::ExpectedId>& ids) {
  std::multiset<Id> out;
  for (const auto& id : ids) out.emplace(id.group, id.resource, id.ns, id.name);
  return out;
}

// The sample cluster with one more object, written to `file` from `yaml`.
std::unique_ptr<SampleCluster> StartWith(const std::string& file, const std::string& yaml) {
  const std::string path = ::testing::TempDir() + "/" + file;
  std::ofstream(path) << yaml;
  return SampleCluster::Start({path});
}

class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = SampleCluster::Start();
    ASSERT_NE(env_, nullptr);
    action_ = std::make_shared<BackupClusterAction>(NewPluginLogger(), env_->config);
  }
  Result<ExecuteOutput> Execute(const std::string& ns, const std::string& name,
                                const std::string& backupNamespace,
                                const std::string& version = "v1beta1") {
    return action_->Execute(env_->Cluster(ns, name, version), Backup(backupNamespace));
  }
  std::unique_ptr<SampleCluster> env_;
  std::shared_ptr<BackupClusterAction> action_;
};

// Every sample Cluster, handed over in either version of the group, yields
// exactly its objects: the two shapes name the class differently and must
// not change the result.
TEST_F(ExecuteTest, SampleClustersReturnExactlyTheirObjects) {
  struct Case {
    std::string ns, cluster, backupNamespace;
    const std::vector<fixtures::ExpectedId>* want;
  } cases[] = {
      {"ns1", "c1", fixtures::kBackupNamespaceDefault, &fixtures::kC1Selective},
      {"ns1", "c1", fixtures::kBackupNamespaceCapqCustom, &fixtures::kC1SelectiveCapqCustom},
      {"ns1", "c2", fixtures::kBackupNamespaceDefault, &fixtures::kC2Selective},
      {"ns1", "c3", fixtures::kBackupNamespaceDefault, &fixtures::kC3Selective},
      {"ns1", "c1", fixtures::kBackupNamespaceEverything, &fixtures::kNs1BackupEverything},
      {"ns1", "c2", fixtures::kBackupNamespaceEverything, &fixtures::kNs1BackupEverything},
      {"ns1", "c3", fixtures::kBackupNamespaceEverything, &fixtures::kNs1BackupEverything},
      {fixtures::kE1Namespace, "e1", fixtures::kBackupNamespaceDefault, &fixtures::kE1Selective},
      {fixtures::kE1Namespace, "e1", fixtures::kBackupNamespaceEverything,
       &fixtures::kTenantEBackupEverything},
  };
  CapturedFd out(2);
  for (const std::string version : {"v1beta1", "v1beta2"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.ns + "/" + c.cluster + " (" + version + ") backed up from " + c.backupNamespace);
      Result<ExecuteOutput> result = Execute(c.ns, c.cluster, c.backupNamespace, version);
      ASSERT_TRUE(result.has_value()) << result.error().Text();
      const std::multiset<Id> got = Ids(result->AdditionalItems);
      const std::multiset<Id> want = Ids(*c.want);
      std::vector<Id> missing, extra;
      std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
      std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
      for (const auto& [g, r, n, name] : missing) ADD_FAILURE() << "missing " << r << "." << g << " " << n << "/" << name;
      for (const auto& [g, r, n, name] : extra) ADD_FAILURE() << "extra " << r << "." << g << " " << n << "/" << name;
      // The stored copy is paused and annotated, in the version it came in.
      EXPECT_EQ(result->UpdatedItem["apiVersion"], "cluster.x-k8s.io/" + version);
      EXPECT_EQ(result->UpdatedItem["spec"]["paused"], true);
      EXPECT_EQ(result->UpdatedItem["metadata"]["annotations"][kMustIncludeAdditionalItemsAnnotation], "true");
      EXPECT_EQ(result->UpdatedItem["metadata"]["name"], c.cluster);
    }
  }
}

// A class in another namespace: its lines read as for a class of the
// Cluster's own namespace; a missing one is a warning naming the namespace.
TEST_F(ExecuteTest, ClassInAnotherNamespace) {
  struct Case {
    std::string name;
    json topology;  // v1beta2 spec.topology
    std::string warning;  // "" when none
    std::size_t classObjects;  // objects of shared-classes in the list
  } cases[] = {
      {"present", {{"classRef", {{"name", "shared-class"}, {"namespace", "shared-classes"}}}, {"version", "v1.32.2"}},
       "", 4},
      {"missing class", {{"classRef", {{"name", "gone"}, {"namespace", "shared-classes"}}}, {"version", "v1.32.2"}},
       "the ClusterClass(shared-classes/gone) node not found", 0},
      {"missing namespace", {{"classRef", {{"name", "shared-class"}, {"namespace", "nowhere"}}}, {"version", "v1.32.2"}},
       "the ClusterClass(nowhere/shared-class) node not found", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json item = env_->Cluster(fixtures::kE1Namespace, "e1", "v1beta2");
    item["spec"]["topology"] = c.topology;
    CapturedFd out(2);
    Result<ExecuteOutput> result = action_->Execute(item, Backup(fixtures::kBackupNamespaceDefault));
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    std::size_t fromClassNamespace = 0;
    for (const auto& id : result->AdditionalItems) fromClassNamespace += id.Namespace == "shared-classes";
    EXPECT_EQ(fromClassNamespace, c.classObjects);
    const std::string log = out.Read();
    EXPECT_NE(log.find("the cluster is a ClusterClass enabled cluster, adding dependent resources of ClusterClass..."),
              std::string::npos);
    if (!c.warning.empty()) {
      EXPECT_NE(log.find(R"("@level":"warn","@logSourceSetBy":"plugin","@message":")" + c.warning + "\""),
                std::string::npos) << log;
    }
  }
}

TEST_F(ExecuteTest, ForbiddenClassNamespaceFailsTheCall) {
  const std::string forbidden =
      "clusterclasses.cluster.x-k8s.io is forbidden: User \"system:serviceaccount:q:plugin\" cannot "
      "list resource \"clusterclasses\" in API group \"cluster.x-k8s.io\" in the namespace "
      "\"shared-classes\"";
  env_->server->SetFault("/apis/cluster.x-k8s.io/v1beta2/namespaces/shared-classes/clusterclasses",
                         fake::Fault{403, 0, 0, forbidden});
  CapturedFd out(2);
  for (const char* backupNamespace : {fixtures::kBackupNamespaceDefault, fixtures::kBackupNamespaceEverything}) {
    Result<ExecuteOutput> result = Execute(fixtures::kE1Namespace, "e1", backupNamespace, "v1beta2");
    ASSERT_FALSE(result.has_value()) << backupNamespace;
    EXPECT_EQ(result.error().Text(),
              "failed to get the additional resources for cluster tenant-e/e1: failed to add ClusterClass "
              "dependents: failed to list resources: failed to list resource "
              "\"cluster.x-k8s.io/v1beta2, Resource=clusterclasses\": " + forbidden)
        << backupNamespace;
  }
}

// What the steps for objects tied without owners log: each object they
// add, and a warning for each set, resource or binding entry they skip.
TEST_F(ExecuteTest, TiesWithoutOwnersAreLoggedAndBrokenOnesSkipped) {
  CapturedFd out(2);
  ASSERT_TRUE(Execute("ns1", "c2", fixtures::kBackupNamespaceDefault, "v1beta2").has_value());
  const std::string log = out.Read();
  for (const std::string line : {
           R"("@level":"info","@logSourceSetBy":"plugin","@message":"Secret, ns1/c2-ca, uid-c2-ca matches")",
           R"("@message":"ClusterResourceSet.addons.cluster.x-k8s.io, ns1/shared-addons, uid-crs-shared-addons matches")",
           R"("@message":"Secret, ns1/provider-bootstrap-token, uid-provider-bootstrap-token matches")",
           R"("@level":"warn","@logSourceSetBy":"plugin","@message":"the ClusterResourceSet ns1/gone-set named by binding c2 not found, skipped")",
           R"("@level":"warn","@logSourceSetBy":"plugin","@message":"the ConfigMap ns1/shared-addons-gone applied by ClusterResourceSet shared-addons not found, skipped")",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // Decoys are never named.
  EXPECT_EQ(log.find("c2-cab"), std::string::npos);
  EXPECT_EQ(log.find("c9-addons, "), std::string::npos);
}

// A binding whose spec.bindings is not a list, or whose entry names no set
// (neither of which Cluster API's schemas let a server hold, so the sample
// has neither), still belongs to its cluster: a warning for what it cannot
// name, and the collection goes on.
TEST(ExecuteBrokenBindingTest, BrokenBindingsAreSkipped) {
  const struct {
    const char* bindings;
    const char* warning;
  } cases[] = {
      {"oops", R"("@message":"the ClusterResourceSetBinding ns1/c3-broken has no list of bindings, skipped")"},
      {"[{resources: []}]",
       R"("@message":"the ClusterResourceSetBinding ns1/c3-broken entry 0 names no ClusterResourceSet, skipped")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bindings);
    auto env = StartWith("broken-binding.yaml",
                         std::string("apiVersion: addons.cluster.x-k8s.io/v1beta2\n"
                                     "kind: ClusterResourceSetBinding\n"
                                     "metadata: {name: c3-broken, namespace: ns1, uid: uid-c3-broken}\n"
                                     "spec: {clusterName: c3, bindings: ") +
                             c.bindings + "}\n");
    ASSERT_NE(env, nullptr);
    BackupClusterAction action(NewPluginLogger(), env->config);
    CapturedFd out(2);
    Result<ExecuteOutput> result =
        action.Execute(env->Cluster("ns1", "c3"), Backup(fixtures::kBackupNamespaceDefault));
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    std::vector<fixtures::ExpectedId> want = fixtures::kC3Selective;
    want.push_back({"addons.cluster.x-k8s.io", "clusterresourcesetbindings", "ns1", "c3-broken"});
    EXPECT_EQ(Ids(result->AdditionalItems), Ids(want));
    EXPECT_NE(out.Read().find(c.warning), std::string::npos);
  }
}

// Kinds whose served plural is not what the kind-to-resource rule makes of
// them (Gateway: "gatewaies"; AddonOverlay in the sample: "addonoverlaies"):
// by either approach, every identifier names a resource that discovery
// serves, as the backup server needs to resolve it, and the Gateways are
// named "gateways" in their own group.
TEST(ExecuteServedPluralsTest, IdentifiersNameTheServedResources) {
  auto env = SampleCluster::StartWithConfig(
      cbp::testing::SourcePath("test/plugin/core/testdata/served-plurals/config.yaml"));
  ASSERT_NE(env, nullptr);
  auto client = kube::ApiClient::New(env->config);
  ASSERT_TRUE(client.has_value());
  const fixtures::ExpectedId labelled{"ingress.corvane.io", "gateways", "ns1", "c1-ingress"};
  const fixtures::ExpectedId component{"gateway.networking.k8s.io", "gateways",
                                       "runtime-extension-system", "runtime-extension-gateway"};
  struct Case {
    std::string backupNamespace;
    std::vector<fixtures::ExpectedId> want;
  } cases[] = {
      {fixtures::kBackupNamespaceDefault, fixtures::kC1Selective},
      {fixtures::kBackupNamespaceEverything, fixtures::kNs1BackupEverything},
  };
  cases[0].want.insert(cases[0].want.end(), {labelled, component});
  cases[1].want.push_back(labelled);
  BackupClusterAction action(NewPluginLogger(), env->config);
  CapturedFd out(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backupNamespace);
    Result<ExecuteOutput> result =
        action.Execute(env->Cluster("ns1", "c1"), Backup(c.backupNamespace));
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(Ids(result->AdditionalItems), Ids(c.want));
    for (const ResourceIdentifier& id : result->AdditionalItems) {
      EXPECT_TRUE((*client)->PreferredResource(id.Group, id.Resource).has_value())
          << id.GroupResource() << " " << id.Namespace << "/" << id.Name;
    }
  }
}

// Reading the bindings or a bound set is refused: the call fails whole.
TEST_F(ExecuteTest, ForbiddenBindingOrSetFailsTheCall) {
  struct Case {
    std::string path, resource, want;
    int passing;  // requests of the path that pass first
  } cases[] = {
      // The first request of the bindings' path is the metadata-only
      // listing of every eligible object; the whole read after it is refused.
      {"/apis/addons.cluster.x-k8s.io/v1beta2/namespaces/ns1/clusterresourcesetbindings",
       "clusterresourcesetbindings",
       "failed to add ClusterResourceSets applied through bindings: failed to list ClusterResourceSetBindings: "
       "failed to list resource \"addons.cluster.x-k8s.io/v1beta2, Resource=clusterresourcesetbindings\": ", 1},
      {"/apis/addons.cluster.x-k8s.io/v1beta2/namespaces/ns1/clusterresourcesets/shared-addons",
       "clusterresourcesets",
       "failed to add ClusterResourceSets applied through bindings: failed to get ClusterResourceSet "
       "ns1/shared-addons: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource);
    const std::string forbidden = c.resource + ".addons.cluster.x-k8s.io is forbidden";
    env_->server->SetFault(c.path, fake::Fault{403, 0, c.passing, forbidden});
    CapturedFd out(2);
    Result<ExecuteOutput> result = Execute("ns1", "c2", fixtures::kBackupNamespaceDefault);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(),
              "failed to get the additional resources for cluster ns1/c2: " + c.want + forbidden);
    env_->server->SetFault(c.path, fake::Fault{});
  }
}

// The runtime-extension components are looked for in every resource, side
// by side: a resource whose list is refused fails the call with the first
// refusal in discovery's order, however the lists interleave.
TEST_F(ExecuteTest, RefusedRuntimeExtensionListFailsTheCall) {
  const std::string deployments = "/apis/apps/v1/deployments", pods = "/api/v1/pods";
  env_->server->SetFault(deployments, fake::Fault{403, 0, 0, "deployments.apps is forbidden"});
  env_->server->SetFault(pods, fake::Fault{403, 0, 0, "pods is forbidden"});
  CapturedFd out(2);
  Result<ExecuteOutput> result = Execute("ns1", "c1", fixtures::kBackupNamespaceDefault);
  env_->server->SetFault(deployments, fake::Fault{});
  env_->server->SetFault(pods, fake::Fault{});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(),
            "failed to get the additional resources for cluster ns1/c1: failed to add Runtime "
            "Extension related resources: failed to list resource \"/v1, Resource=pods\": pods is "
            "forbidden");
}

// The calls of one backup share one listing: every sample Cluster gets the
// same list as from a call that lists afresh, and the calls after the first
// of a namespace make only the few reads of their own Cluster's objects.
TEST_F(ExecuteTest, CallsOfOneBackupShareOneListing) {
  const std::vector<std::pair<std::string, std::string>> clusters = {
      {"ns1", "c1"}, {"ns1", "c2"}, {"ns1", "c3"}, {fixtures::kE1Namespace, "e1"}, {"ns2", "d1"}};
  CapturedFd out(2);
  for (const std::string backupNamespace :
       {fixtures::kBackupNamespaceDefault, fixtures::kBackupNamespaceEverything}) {
    SCOPED_TRACE(backupNamespace);
    json backup = Backup(backupNamespace);
    backup["metadata"]["uid"] = "uid-backup-" + backupNamespace;
    long firstCall = 0;
    std::set<std::string> listed;  // namespaces a call of this backup has listed
    for (std::size_t k = 0; k < clusters.size(); ++k) {
      const auto& [ns, name] = clusters[k];
      const json item = env_->Cluster(ns, name, "v1beta2");
      Result<ExecuteOutput> fresh = action_->Execute(item, Backup(backupNamespace));
      ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
      env_->server->ResetCounters();
      Result<ExecuteOutput> shared = action_->Execute(item, backup);
      ASSERT_TRUE(shared.has_value()) << shared.error().Text();
      EXPECT_EQ(shared->AdditionalItems, fresh->AdditionalItems) << ns << "/" << name;
      EXPECT_EQ(shared->UpdatedItem, fresh->UpdatedItem);
      const long requests = env_->server->TotalRequests();
      if (k == 0) firstCall = requests;
      if (!listed.insert(ns).second) {
        // Only the whole reads of this Cluster's own objects (VMs,
        // infrastructure cluster) are left; no list, no discovery.
        EXPECT_LE(requests, 6) << ns << "/" << name << " after a first call of " << firstCall;
      }
    }
    EXPECT_GT(firstCall, 30);
  }
}

// Objects come and go while a backup runs. A call that finds the backup's
// listing stale for its Cluster (an object the listing named is gone, or
// the Cluster or a resource the call lists is missing) lists afresh once
// and gets what a call listing on its own gets; the newer listing serves
// the later calls. A call that finds nothing stale is served from the
// listing as it was taken: it gets what a call listing on its own got then.
TEST_F(ExecuteTest, ChurnBetweenTheCallsOfOneBackup) {
  CapturedFd out(2);
  auto client = kube::ApiClient::New(env_->config);
  ASSERT_TRUE(client.has_value());
  const kube::GroupVersionResource clusters{"cluster.x-k8s.io", "v1beta1", "clusters"};
  const kube::GroupVersionResource machines{"cluster.x-k8s.io", "v1beta1", "machines"};
  const kube::GroupVersionResource qelvarMachines{"infrastructure.cluster.x-k8s.io", "v1beta1",
                                                  "qelvarmachines"};
  const kube::GroupVersionResource vms{"infrastructure.cluster.x-k8s.io", "v1beta1", "qelvarvms"};
  json backup = Backup(fixtures::kBackupNamespaceDefault);
  backup["metadata"]["uid"] = "uid-churn";
  auto fresh = [&](const json& item) {
    Result<ExecuteOutput> result = action_->Execute(item, Backup(fixtures::kBackupNamespaceDefault));
    EXPECT_TRUE(result.has_value()) << result.error().Text();
    return result ? Ids(result->AdditionalItems) : std::multiset<Id>{};
  };
  // An owner reference to `object`, as its controller sets one.
  auto ownedBy = [](const json& object) {
    return json::array({{{"apiVersion", object["apiVersion"]}, {"kind", object["kind"]},
                         {"name", object["metadata"]["name"]}, {"uid", object["metadata"]["uid"]},
                         {"controller", true}}});
  };
  // A Machine of Cluster `ns`/`cluster` with its QelvarMachine and a VM
  // drawing from global-pool, as scaling up makes them.
  auto addMachine = [&](const std::string& ns, const std::string& cluster, const std::string& name) {
    const json labels = {{"cluster.x-k8s.io/cluster-name", cluster}};
    const json owner = env_->Cluster(ns, cluster);
    json machine = {{"apiVersion", "cluster.x-k8s.io/v1beta1"}, {"kind", "Machine"},
                    {"metadata", {{"name", name}, {"namespace", ns}, {"labels", labels},
                                  {"ownerReferences", ownedBy(owner)}}},
                    {"spec", {{"clusterName", cluster},
                              {"bootstrap", {{"dataSecretName", name + "-bootstrap"}}},
                              {"infrastructureRef", {{"apiVersion", "infrastructure.cluster.x-k8s.io/v1beta1"},
                                                     {"kind", "QelvarMachine"}, {"name", name}}}}}};
    Result<json> made = (*client)->Create(machines, ns, machine);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    json qm = {{"apiVersion", "infrastructure.cluster.x-k8s.io/v1beta1"}, {"kind", "QelvarMachine"},
               {"metadata", {{"name", name}, {"namespace", ns}, {"labels", labels},
                             {"ownerReferences", ownedBy(*made)}}},
               {"spec", {{"numCPUs", 2}}}};
    made = (*client)->Create(qelvarMachines, ns, qm);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    const json pool = {{"apiGroup", "ipam.cluster.x-k8s.io"}, {"kind", "GlobalInClusterIPPool"},
                       {"name", "global-pool"}};
    const json device = {{"networkName", "storage-network"},
                         {"addressesFromPools", json::array({pool})}};
    json vm = {{"apiVersion", "infrastructure.cluster.x-k8s.io/v1beta1"}, {"kind", "QelvarVM"},
               {"metadata", {{"name", name}, {"namespace", ns}, {"labels", labels},
                             {"ownerReferences", ownedBy(*made)}}}};
    vm["spec"]["network"]["devices"] = json::array({device});
    made = (*client)->Create(vms, ns, vm);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
  };
  // The first call lists the namespace.
  ASSERT_TRUE(action_->Execute(env_->Cluster("ns1", "c1"), backup).has_value());

  // What the call after a change must get: what a call listing on its own
  // gets after the change, or what one got before it, when the change
  // leaves nothing that the call reads stale (nothing else changed for the
  // Cluster since the backup's listing was taken).
  enum class Sees { kChange, kListing };
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string ns, cluster;
    Sees sees = Sees::kChange;
  };
  const std::vector<Step> steps = {
      {"a Cluster created after the listing",
       [&] {
         json c4 = env_->Cluster("ns1", "c3");
         c4["metadata"] = {{"name", "c4"}, {"namespace", "ns1"}};
         c4.erase("status");
         ASSERT_TRUE((*client)->Create(clusters, "ns1", c4).has_value());
       },
       "ns1", "c4"},
      // The listing names the old VM, whose read finds it gone; the
      // QelvarMachine owns the new one, which only a new listing holds.
      {"a Machine's VM replaced",
       [&] {
         Result<json> old = (*client)->Get(vms, "ns1", "c1-md-0-7d9f5-x2k4p");
         ASSERT_TRUE(old.has_value()) << old.error().Text();
         json vm = {{"apiVersion", (*old)["apiVersion"]}, {"kind", (*old)["kind"]},
                    {"metadata", {{"name", "c1-md-0-7d9f5-x2k4p-2"}, {"namespace", "ns1"},
                                  {"labels", (*old)["metadata"]["labels"]},
                                  {"ownerReferences", (*old)["metadata"]["ownerReferences"]}}},
                    {"spec", (*old)["spec"]}};
         ASSERT_TRUE((*client)->Delete(vms, "ns1", "c1-md-0-7d9f5-x2k4p").has_value());
         ASSERT_TRUE((*client)->Create(vms, "ns1", vm).has_value());
       },
       "ns1", "c1"},
      {"a new Machine of a Cluster in a namespace the backup has not listed",
       [&] { addMachine("ns2", "d1", "d1-md-0-k4x7p"); }, "ns2", "d1"},
      // Owners are named from below: nothing the listing holds leads to the
      // new objects, and the backup takes them when it lists ns1 again.
      {"a new Machine of a Cluster in a namespace the backup has listed",
       [&] { addMachine("ns1", "c1", "c1-md-0-7d9f5-p9wz2"); }, "ns1", "c1", Sees::kListing},
      // ClusterBootstrap ns1/c2 belongs to c2; the call reads nothing of
      // the resource (the listing holds its objects), so it still names it.
      {"a resource removed whose objects the listing holds",
       [&] { ASSERT_TRUE(env_->server->RemoveResource("run.corvane.io", "clusterbootstraps")); },
       "ns1", "c2", Sees::kListing},
      // The listing's discovery names the resource: listing tenant-e (and
      // e1's class namespace) for the first time finds it gone.
      {"a resource removed that a namespace listed for the first time lists",
       [&] {
         ASSERT_TRUE(env_->server->RemoveResource("infrastructure.cluster.x-k8s.io",
                                                  "qelvarclustertemplates"));
       },
       fixtures::kE1Namespace, "e1"},
  };
  // A VM deleted after the backup listed its namespace's VMs: the listing
  // still names it (the backup server skips what is gone), and the call
  // succeeds as one from that listing would.
  ASSERT_TRUE(action_->Execute(env_->Cluster("ns1", "c2"), backup).has_value());
  ASSERT_TRUE((*client)->Delete(vms, "ns1", "c2-md-0-5b8c9-r7tqd").has_value());
  Result<ExecuteOutput> afterDelete = action_->Execute(env_->Cluster("ns1", "c2"), backup);
  ASSERT_TRUE(afterDelete.has_value()) << afterDelete.error().Text();

  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::multiset<Id> before =
        step.sees == Sees::kListing ? fresh(env_->Cluster(step.ns, step.cluster)) : std::multiset<Id>{};
    step.change();
    if (::testing::Test::HasFatalFailure()) return;
    const json item = env_->Cluster(step.ns, step.cluster);
    Result<ExecuteOutput> shared = action_->Execute(item, backup);
    ASSERT_TRUE(shared.has_value()) << shared.error().Text();
    const std::multiset<Id> after = fresh(item);
    if (step.sees == Sees::kChange) {
      EXPECT_EQ(Ids(shared->AdditionalItems), after);
    } else {
      EXPECT_NE(before, after) << "the change does not show for the Cluster";
      EXPECT_EQ(Ids(shared->AdditionalItems), before);
    }
    // The listing the call used serves the next call without listing again.
    env_->server->ResetCounters();
    Result<ExecuteOutput> next = action_->Execute(item, backup);
    ASSERT_TRUE(next.has_value()) << next.error().Text();
    EXPECT_EQ(next->AdditionalItems, shared->AdditionalItems);
    EXPECT_LE(env_->server->TotalRequests(), 6);
  }

  // A call that finds the listing stale but cannot list afresh fails as any
  // call whose listing fails; the older listing still serves the backup's
  // other calls, and a later call lists afresh once the server answers.
  const json e1 = env_->Cluster(fixtures::kE1Namespace, "e1");
  Result<ExecuteOutput> e1Listed = action_->Execute(e1, backup);
  ASSERT_TRUE(e1Listed.has_value()) << e1Listed.error().Text();
  json e2 = e1;
  e2["metadata"] = {{"name", "e2"}, {"namespace", fixtures::kE1Namespace}};
  e2.erase("status");
  ASSERT_TRUE((*client)->Create(clusters, fixtures::kE1Namespace, e2).has_value());
  const json e2Item = env_->Cluster(fixtures::kE1Namespace, "e2");
  const struct {
    std::string path;
    fake::Fault fault;
    std::string want;
  } refusals[] = {
      {"/apis/cluster.x-k8s.io/v1beta2/namespaces/tenant-e/machines",
       fake::Fault{403, 0, 0, "machines.cluster.x-k8s.io is forbidden"},
       "failed to list resources: failed to list resource \"cluster.x-k8s.io/v1beta2, "
       "Resource=machines\": machines.cluster.x-k8s.io is forbidden"},
      {"/apis", fake::Fault{500},
       "failed to list resources: failed to list server prederred resources: "
       "Internal error occurred: unable to read from storage"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.path);
    env_->server->SetFault(refusal.path, refusal.fault);
    Result<ExecuteOutput> refused = action_->Execute(e2Item, backup);
    env_->server->SetFault(refusal.path, fake::Fault{});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(),
              "failed to get the additional resources for cluster tenant-e/e2: " + refusal.want);
    env_->server->ResetCounters();
    Result<ExecuteOutput> served = action_->Execute(e1, backup);
    ASSERT_TRUE(served.has_value()) << served.error().Text();
    EXPECT_EQ(served->AdditionalItems, e1Listed->AdditionalItems);
    EXPECT_LE(env_->server->TotalRequests(), 6);
  }
  Result<ExecuteOutput> listedAgain = action_->Execute(e2Item, backup);
  ASSERT_TRUE(listedAgain.has_value()) << listedAgain.error().Text();
  EXPECT_EQ(Ids(listedAgain->AdditionalItems), fresh(e2Item));
}

TEST(ListingMaxAgeTest, Durations) {
  const struct {
    const char* text;
    long long seconds;  // -1: refused
  } cases[] = {{"5m", 300}, {"90s", 90}, {"1h30m", 5400}, {"1m30s", 90}, {"0s", 0},
               {"", -1},    {"5", -1},   {"5x", -1},     {"m5", -1},    {"30s1m", -1}, {"-5m", -1}};
  for (const auto& c : cases) {
    const auto parsed = ParseListingAge(c.text);
    EXPECT_EQ(parsed ? parsed->count() : -1, c.seconds) << c.text;
  }
}

// A backup's listing older than the configuration's listing-max-age is not
// used again: the next call lists afresh, and its listing serves the calls
// after it.
TEST_F(ExecuteTest, AListingOlderThanItsMaximumAgeIsTakenAfresh) {
  CapturedFd out(2);
  auto client = kube::ApiClient::New(env_->config);
  ASSERT_TRUE(client.has_value());
  const json config = {{"apiVersion", "v1"}, {"kind", "ConfigMap"},
                       {"metadata", {{"name", "short-lived"}, {"namespace", "quarrow-short"},
                                     {"labels", {{"quarrow.io/plugin-config", ""},
                                                 {"quarrow.io/cluster-backup-plugin", "BackupItemAction"}}}}},
                       {"data", {{"listing-max-age", "1s"}}}};
  ASSERT_TRUE((*client)->Create({"", "v1", "configmaps"}, "quarrow-short", config).has_value());
  json backup = Backup("quarrow-short");
  backup["metadata"]["uid"] = "uid-short-lived";
  const json c1 = env_->Cluster("ns1", "c1");
  const json c2 = env_->Cluster("ns1", "c2");
  ASSERT_TRUE(action_->Execute(c1, backup).has_value());
  env_->server->ResetCounters();
  ASSERT_TRUE(action_->Execute(c2, backup).has_value());
  const long shared = env_->server->TotalRequests();
  EXPECT_LE(shared, 6);  // served from the listing
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  env_->server->ResetCounters();
  ASSERT_TRUE(action_->Execute(c2, backup).has_value());
  EXPECT_GT(env_->server->TotalRequests(), 30);  // listed afresh
  env_->server->ResetCounters();
  ASSERT_TRUE(action_->Execute(c1, backup).has_value());
  EXPECT_LE(env_->server->TotalRequests(), 6);  // the fresh listing serves the next call
}

// Within one backup, the VMs of a namespace are read one by one until those
// reads outnumber the pages of their list (one page for the three VMs of
// ns1); then they are listed once, and the list serves the backup's later
// calls. A refused list is not tried again: the VMs are read one by one.
// Every call gets what a call that lists afresh gets.
TEST_F(ExecuteTest, ABackupListsItsVmsOnceSingleReadsOutnumberThePages) {
  const std::string vms = "/apis/infrastructure.cluster.x-k8s.io/v1beta1/namespaces/ns1/qelvarvms";
  struct Case {
    std::string name;
    bool listRefused;
    int lists, reads;  // whole-object requests of the backup's two calls
  } cases[] = {{"listed", false, 1, 1}, {"list-refused", true, 1, 3}};
  CapturedFd out(2);
  std::map<std::string, Result<ExecuteOutput>> fresh;
  for (const std::string name : {"c1", "c2"}) {
    fresh.emplace(name, action_->Execute(env_->Cluster("ns1", name),
                                         Backup(fixtures::kBackupNamespaceDefault)));
    ASSERT_TRUE(fresh.at(name).has_value()) << fresh.at(name).error().Text();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json backup = Backup(fixtures::kBackupNamespaceDefault);
    backup["metadata"]["uid"] = "uid-backup-" + c.name;
    // The first request of the path is the metadata-only listing.
    if (c.listRefused) env_->server->SetFault(vms, fake::Fault{403, 0, 1, "qelvarvms is forbidden"});
    env_->server->RecordRequests(true);
    for (const std::string name : {"c1", "c2"}) {
      Result<ExecuteOutput> shared = action_->Execute(env_->Cluster("ns1", name), backup);
      ASSERT_TRUE(shared.has_value()) << shared.error().Text();
      EXPECT_EQ(shared->AdditionalItems, fresh.at(name)->AdditionalItems) << name;
    }
    env_->server->RecordRequests(false);
    env_->server->SetFault(vms, fake::Fault{});
    int lists = 0, reads = 0;
    for (const fake::RecordedRequest& request : env_->server->RecordedRequests()) {
      const bool whole = request.accept.find("as=PartialObjectMetadata") == std::string::npos;
      if (whole && request.target.starts_with(vms + "?")) ++lists;
      if (request.target.starts_with(vms + "/")) ++reads;
    }
    EXPECT_EQ(lists, c.lists);
    EXPECT_EQ(reads, c.reads);
  }
}

// A VM the step cannot decode fails the call with the same error whether
// it is read by itself or from a list shared by the backup's calls.
TEST(ExecuteBrokenVmTest, UndecodableVmFailsTheCallAlike) {
  auto env = StartWith("broken-vm.yaml",
                       "apiVersion: infrastructure.cluster.x-k8s.io/v1beta1\n"
                       "kind: QelvarVM\n"
                       "metadata: {name: c3-broken-vm, namespace: ns1, uid: uid-c3-broken-vm,\n"
                       "           labels: {cluster.x-k8s.io/cluster-name: c3}}\n"
                       "spec: {network: {devices: oops}}\n");
  ASSERT_NE(env, nullptr);
  BackupClusterAction action(NewPluginLogger(), env->config);
  CapturedFd out(2);
  const std::string want =
      "failed to get the additional resources for cluster ns1/c3: failed to add IP pools dependents: "
      "failed to convert QelvarVM ns1/c3-broken-vm: cannot decode member \"spec.network.devices\": "
      "expected array, got string";
  json backup = Backup(fixtures::kBackupNamespaceDefault);
  backup["metadata"]["uid"] = "uid-backup-broken-vm";
  ASSERT_TRUE(action.Execute(env->Cluster("ns1", "c1"), backup).has_value());
  for (const json& record : {Backup(fixtures::kBackupNamespaceDefault), backup}) {
    Result<ExecuteOutput> result = action.Execute(env->Cluster("ns1", "c3"), record);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), want);
  }
}

// "listing-scope: per-cluster" makes every call of a backup list afresh.
TEST_F(ExecuteTest, PerClusterListingScopeListsEveryCall) {
  CapturedFd out(2);
  json backup = Backup("quarrow-per-cluster");
  backup["metadata"]["uid"] = "uid-backup-per-cluster";
  ASSERT_TRUE(action_->Execute(env_->Cluster("ns1", "c1"), backup).has_value());
  env_->server->ResetCounters();
  Result<ExecuteOutput> second = action_->Execute(env_->Cluster("ns1", "c2"), backup);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(Ids(second->AdditionalItems), Ids(fixtures::kC2Selective));
  EXPECT_GT(env_->server->TotalRequests(), 30);
}

TEST_F(ExecuteTest, SelectiveListNeverHoldsTheClusterOrDuplicates) {
  CapturedFd out(2);
  for (const std::string name : {"c1", "c2", "c3"}) {
    Result<ExecuteOutput> result = Execute("ns1", name, fixtures::kBackupNamespaceDefault);
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    const auto ids = Ids(result->AdditionalItems);
    EXPECT_EQ(ids.count({"cluster.x-k8s.io", "clusters", "ns1", name}), 0u) << name;
    EXPECT_EQ(std::set<Id>(ids.begin(), ids.end()).size(), ids.size()) << name;
  }
}

TEST_F(ExecuteTest, LogLinesCarryTheClusterFields) {
  CapturedFd out(2);
  ASSERT_TRUE(Execute("ns1", "c3", fixtures::kBackupNamespaceDefault).has_value());
  const std::string log = out.Read();
  EXPECT_NE(log.find(R"({"@level":"info","@logSourceSetBy":"plugin","@message":"Executing BackupClusterAction","level":"info",)"),
            std::string::npos);
  EXPECT_NE(log.find(R"("@message":"Backup approach: selective-backup","cluster":"c3","level":"info",)"),
            std::string::npos);
  EXPECT_NE(log.find(R"("@level":"warn","@logSourceSetBy":"plugin","@message":"the ClusterClass(missing-class) node not found","cluster":"c3")"),
            std::string::npos);
  EXPECT_NE(log.find(R"("@message":"listing resources for \"clusters.cluster.x-k8s.io\"","cluster":"c3")"),
            std::string::npos);
  EXPECT_NE(log.find(R"(related resources found for cluster","cluster":"c3")"), std::string::npos);
  // Every line after the first carries both fields.
  std::size_t lines = 0;
  for (std::size_t at = log.find('\n'); at != std::string::npos && at + 1 < log.size();
       at = log.find('\n', at + 1)) {
    const std::string line = log.substr(at + 1, log.find('\n', at + 1) - at - 1);
    EXPECT_NE(line.find(R"("cluster":"c3")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("namespace":"ns1")"), std::string::npos) << line;
    ++lines;
  }
  EXPECT_GT(lines, 20u);
}

TEST_F(ExecuteTest, CollectionErrors) {
  struct Case {
    std::string ns, cluster, backupNamespace;
    std::string want;
  } cases[] = {
      {"ns4", "c5", "quarrow",
       "failed to get the additional resources for cluster ns4/c5: failed to add IP pools dependents: "
       "unknown pool kind: IPPool"},
      {"ns5", "c6", "quarrow",
       "failed to get the additional resources for cluster ns5/c6: failed to add IP pools dependents: "
       "the IP pool InClusterIPPool (ns5/nope) node not found"},
      {"ns3", "c4", "quarrow",
       "failed to get the additional resources for cluster ns3/c4: failed to add QelvarClusterIdentity "
       "related resources: QelvarClusterIdentity absent-identity referenced by ns3/c4-infra not found"},
      {"ns1", "c1", "cfg-nosecret",
       "failed to get the additional resources for cluster ns1/c1: failed to add QelvarClusterIdentity "
       "related resources: failed to get Secret capq-empty/qelvar-identity-secret: secrets "
       "\"qelvar-identity-secret\" not found"},
  };
  CapturedFd out(2);
  for (const auto& c : cases) {
    Result<ExecuteOutput> result = Execute(c.ns, c.cluster, c.backupNamespace);
    ASSERT_FALSE(result.has_value()) << c.cluster;
    EXPECT_EQ(result.error().Text(), c.want);
    EXPECT_TRUE(result.error().HasStack());
  }
}

// A list that breaks off, or never ends, fails the call with no partial list.
TEST_F(ExecuteTest, ListFailingInTheMiddleOfPagingFailsTheCall) {
  // 250 Secrets in ns3 make three pages.
  const std::string path = ::testing::TempDir() + "/many_secrets.yaml";
  {
    std::ofstream file(path);
    for (int k = 0; k < 250; ++k) {
      file << "---\napiVersion: v1\nkind: Secret\nmetadata: {name: s" << k
           << ", namespace: ns3, uid: uid-many-" << k << "}\n";
    }
  }
  const std::string secrets = "/api/v1/namespaces/ns3/secrets";
  fake::Fault repeat;
  repeat.repeatFirstPage = true;
  struct Case {
    std::string name;
    fake::Fault fault;
    std::string wantPrefix, wantSuffix;
    long requests;
  } cases[] = {
      {"the second page fails", fake::Fault{500, 0, 1, "Internal error occurred: etcd went away"},
       "Internal error occurred: etcd went away", "", 2},
      {"the first page again and again", repeat, "the server handed out the continue token \"",
       "\" twice", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = fake::FakeApiServer::LoadConfig(cbp::testing::SourcePath("test/fixtures/sample-cluster/config.yaml"));
    ASSERT_TRUE(options.has_value());
    options->objectFiles.push_back(cbp::testing::SourcePath("test/plugin/backup/testdata/error_cases.yaml"));
    options->objectFiles.push_back(path);
    options->faults[secrets] = c.fault;
    auto server = fake::FakeApiServer::Start(std::move(*options));
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    kube::ClientConfig config;
    config.Host = (*server)->URL();
    BackupClusterAction action(NewPluginLogger(), config);
    auto client = kube::ApiClient::New(config);
    auto cluster = (*client)->Get({"cluster.x-k8s.io", "v1beta1", "clusters"}, "ns3", "c4");
    ASSERT_TRUE(cluster.has_value());
    CapturedFd out(2);
    Result<ExecuteOutput> result = action.Execute(*cluster, Backup("quarrow"));
    ASSERT_FALSE(result.has_value());
    const std::string prefix =
        "failed to get the additional resources for cluster ns3/c4: failed to list resources: "
        "failed to list resource \"/v1, Resource=secrets\": " + c.wantPrefix;
    EXPECT_TRUE(result.error().Text().starts_with(prefix)) << result.error().Text();
    EXPECT_TRUE(result.error().Text().ends_with(c.wantSuffix)) << result.error().Text();
    EXPECT_EQ((*server)->RequestCount(secrets), c.requests);
  }
}

struct ConfigCase {
  std::string name;
  std::string backupNamespace;
  std::string approach;
  std::vector<std::string> lines;  // exact messages logged by the configuration step, in order
  std::string level;               // level of the first line
};

TEST_F(ExecuteTest, ConfigurationCases) {
  const std::string noMapping =
      "no mapping found for backup approach in config, use \"selective-backup\" as the backup approach";
  const ConfigCase cases[] = {
      {"no ConfigMap", "quarrow", "selective-backup",
       {noMapping, "Backup approach: selective-backup"}, "info"},
      {"backup-everything", "quarrow-everything", "backup-everything",
       {"Backup approach: backup-everything"}, "info"},
      {"capital letter", "cfg-caps", "selective-backup",
       {"invalid backup approach \"Backup-everything\", use \"selective-backup\" as the backup approach",
        "Backup approach: selective-backup"}, "warning"},
      {"trailing space", "cfg-space", "selective-backup",
       {"invalid backup approach \"backup-everything \", use \"selective-backup\" as the backup approach",
        "Backup approach: selective-backup"}, "warning"},
      {"two ConfigMaps: the first wins", "cfg-two", "backup-everything",
       {"Backup approach: backup-everything"}, "info"},
      {"binaryData only", "cfg-binary", "selective-backup",
       {noMapping, "Backup approach: selective-backup"}, "info"},
      {"wrong labels", "cfg-labels", "selective-backup",
       {noMapping, "Backup approach: selective-backup"}, "info"},
      {"ConfigMap of another namespace", "cfg-empty", "selective-backup",
       {noMapping, "Backup approach: selective-backup"}, "info"},
  };
  for (const auto& c : cases) {
    CapturedFd out(2);
    const FieldLogger log = NewPluginLogger().WithFields({{"namespace", std::string("ns1")},
                                                          {"cluster", std::string("c1")}});
    auto lister = NewAdditionalResourcesLister(log, env_->config, c.backupNamespace);
    ASSERT_TRUE(lister.has_value()) << c.name << ": " << lister.error().Text();
    EXPECT_EQ((*lister)->Approach(), c.approach) << c.name;
    std::vector<std::string> messages;
    std::string firstLevel;
    std::istringstream lines(out.Read());
    for (std::string line; std::getline(lines, line);) {
      const json parsed = json::parse(line);
      if (firstLevel.empty()) firstLevel = parsed["level"];
      messages.push_back(parsed["@message"]);
      EXPECT_EQ(parsed["cluster"], "c1");
      EXPECT_EQ(parsed["namespace"], "ns1");
    }
    EXPECT_EQ(messages, c.lines) << c.name;
    EXPECT_EQ(firstLevel, c.level) << c.name;
  }
}

TEST_F(ExecuteTest, ForbiddenConfigMapsFailEveryItem) {
  env_->server->SetFault("/api/v1/namespaces/cfg-forbidden/configmaps",
                         fake::Fault{403, 0, 0,
                                     "configmaps is forbidden: User \"system:serviceaccount:q:plugin\" "
                                     "cannot list resource \"configmaps\" in API group \"\" in the "
                                     "namespace \"cfg-forbidden\""});
  CapturedFd out(2);
  Result<ExecuteOutput> result = Execute("ns1", "c1", "cfg-forbidden");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(),
            "unable to new additional resources lister: failed to get plugin config: failed to list "
            "configmaps: configmaps is forbidden: User \"system:serviceaccount:q:plugin\" cannot list "
            "resource \"configmaps\" in API group \"\" in the namespace \"cfg-forbidden\"");
}

TEST_F(ExecuteTest, BackupNamespaceScopesTheConfigurationLookup) {
  CapturedFd out(2);
  Execute("ns1", "c1", "quarrow-capq");
  EXPECT_EQ(env_->server->RequestCount("/api/v1/namespaces/quarrow-capq/configmaps"), 1);
  EXPECT_EQ(env_->server->RequestCount("/api/v1/namespaces/quarrow/configmaps"), 0);
}

TEST(NewBackupClusterActionTest, CreationFailsWithoutConfiguration) {
  kube::LoadOptions options;  // no KUBECONFIG, no HOME, no in-cluster variables
  options.Home = ::testing::TempDir() + "/no-home";
  auto action = NewBackupClusterAction(NewPluginLogger(), options);
  ASSERT_FALSE(action.has_value());
  EXPECT_EQ(action.error().Text(),
            "failed to get the Kubernete client config: invalid configuration: no configuration has "
            "been provided, try setting KUBERNETES_MASTER environment variable");
}

TEST(AppliesToTest, OneIncludedResource) {
  BackupClusterAction action(NewPluginLogger(), kube::ClientConfig{});
  auto selector = action.AppliesTo();
  ASSERT_TRUE(selector.has_value());
  ResourceSelector want;
  want.IncludedResources = {"cluster.cluster.x-k8s.io"};
  EXPECT_EQ(*selector, want);
}

}  // namespace
}  // namespace cbp::backup
