// The restore action against a writable fake API server that plays the
// garbage collector: a backup of the sample's Clusters restored into an
// empty server as the backup server restores (owner references stripped,
// owners mostly after their children, the Clusters nearly last), then
// backed up again. Every Cluster's second backup names what its first did,
// and nothing is garbage-collected.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "kube/api_client.h"
#include "kube/api_errors.h"
#include "plugin/action/backup_cluster_action.h"
#include "plugin/restore/restore_cluster_action.h"
#include "support/captured_fd.h"
#include "support/sample_cluster.h"

namespace cbp::restore {
namespace {

using cbp::testing::CapturedFd;
using cbp::testing::SampleCluster;
using nlohmann::json;

using Id = std::tuple<std::string, std::string, std::string, std::string>;

struct BackedUp {
  ResourceIdentifier id;
  json object;  // as it was in the source, owner references and UIDs included
};

// The Clusters of the sample that the round trip covers, and the backup
// namespace whose configuration each is backed up with.
const std::vector<std::pair<std::string, std::string>> kClusters = {
    {"ns1", "c1"}, {"ns1", "c2"}, {"ns1", "c3"}, {"ns2", "d1"}};

json BackupRecord() {
  return {{"apiVersion", "quarrow.io/v1"}, {"kind", "Backup"},
          {"metadata", {{"name", "b1"}, {"namespace", "quarrow"}, {"uid", "uid-round-trip"}}},
          {"spec", json::object()}};
}

json RestoreRecord(json mapping = json::object()) {
  return {{"apiVersion", "quarrow.io/v1"}, {"kind", "Restore"},
          {"metadata", {{"name", "r1"}, {"namespace", "quarrow"}, {"uid", "uid-restore-1"}}},
          {"spec", {{"namespaceMapping", std::move(mapping)}, {"itemOperationTimeout", "4h0m0s"}}}};
}

// The served resource of an identifier, as the backup server resolves it:
// an identifier must name a resource the server serves.
Result<kube::GroupVersionResource> ServedResource(kube::ApiClient& client, const ResourceIdentifier& id) {
  return client.PreferredResource(id.Group, id.Resource);
}

// What a backup of each Cluster names (the Cluster itself included), read
// from `config`'s server.
std::map<std::string, std::set<Id>> BackUp(const kube::ClientConfig& config, std::vector<BackedUp>* items) {
  action::BackupClusterAction action(NewPluginLogger(), config);
  auto client = kube::ApiClient::New(config);
  EXPECT_TRUE(client.has_value());
  std::map<std::string, std::set<Id>> named;
  std::set<ResourceIdentifier> seen;
  for (const auto& [ns, name] : kClusters) {
    auto cluster = (*client)->Get({"cluster.x-k8s.io", "v1beta1", "clusters"}, ns, name);
    if (!cluster) continue;
    auto out = action.Execute(*cluster, BackupRecord());
    EXPECT_TRUE(out.has_value()) << out.error().Text();
    if (!out) continue;
    std::set<Id>& ids = named[ns + "/" + name];
    ids.emplace("cluster.x-k8s.io", "clusters", ns, name);
    const ResourceIdentifier self{"cluster.x-k8s.io", "clusters", ns, name};
    if (items != nullptr && seen.insert(self).second) items->push_back({self, out->UpdatedItem});
    for (const ResourceIdentifier& id : out->AdditionalItems) {
      ids.emplace(id.Group, id.Resource, id.Namespace, id.Name);
      if (items == nullptr || !seen.insert(id).second) continue;
      auto gvr = ServedResource(**client, id);
      EXPECT_TRUE(gvr.has_value()) << gvr.error().Text();
      if (!gvr) continue;
      auto object = (*client)->Get(*gvr, id.Namespace, id.Name);
      if (object) items->push_back({id, std::move(*object)});
    }
  }
  return named;
}

// The object as the backup server hands it to a restore action.
json Stripped(json object) {
  json& meta = object["metadata"];
  for (const char* key : {"ownerReferences", "uid", "resourceVersion", "generation", "creationTimestamp",
                          "deletionTimestamp", "deletionGracePeriodSeconds", "generateName", "selfLink"}) {
    meta.erase(key);
  }
  object.erase("status");
  return object;
}

// The backup server's order: the priority list, then the others by
// resource.group, then Clusters and ClusterResourceSets last.
int Rank(const ResourceIdentifier& id) {
  static const std::vector<std::string> first = {"namespaces", "secrets", "configmaps",
                                                 "clusterclasses.cluster.x-k8s.io"};
  const auto at = std::find(first.begin(), first.end(), id.GroupResource());
  if (at != first.end()) return static_cast<int>(at - first.begin());
  if (id.GroupResource() == "clusters.cluster.x-k8s.io") return 1000;
  if (id.GroupResource() == "clusterresourcesets.addons.cluster.x-k8s.io") return 1001;
  return 100;
}

struct Restored {
  std::vector<std::string> operations;
  int executeFailures = 0;
};

class RoundTrip {
 public:
  RoundTrip(std::vector<BackedUp> items, const kube::ClientConfig& target, RestoreClusterAction& action,
            json restore)
      : items_(std::move(items)), target_(target), action_(action), restore_(std::move(restore)) {
    std::stable_sort(items_.begin(), items_.end(), [](const BackedUp& a, const BackedUp& b) {
      return std::make_pair(Rank(a.id), a.id.GroupResource()) < std::make_pair(Rank(b.id), b.id.GroupResource());
    });
    client_ = std::move(*kube::ApiClient::New(target));
  }

  Restored Run() {
    for (const BackedUp& item : items_) restoreItem(item.id);
    return result_;
  }

 private:
  void restoreItem(const ResourceIdentifier& id) {
    if (!done_.insert(id).second) return;
    const auto found = std::find_if(items_.begin(), items_.end(), [&](const BackedUp& b) { return b.id == id; });
    if (found == items_.end()) return;
    auto out = action_.Execute(Stripped(found->object), found->object.dump(), restore_);
    if (!out) {
      ++result_.executeFailures;
      return;
    }
    for (const ResourceIdentifier& more : out->AdditionalItems) restoreItem(more);
    json created = out->UpdatedItem.is_null() ? Stripped(found->object) : out->UpdatedItem;
    const std::string ns = restore_["spec"]["namespaceMapping"].value(id.Namespace, id.Namespace);
    if (!ns.empty()) created["metadata"]["namespace"] = ns;
    auto gvr = ServedResource(*client_, id);
    ASSERT_TRUE(gvr.has_value()) << gvr.error().Text();
    // The object's own version: the served versions of a Cluster differ in shape.
    const std::string apiVersion = created.value("apiVersion", "");
    gvr->Version = apiVersion.substr(apiVersion.find('/') + 1);
    auto made = client_->Create(*gvr, ns, created);
    if (!made && !kube::IsConflict(made.error())) ADD_FAILURE() << made.error().Text();
    if (!out->OperationID.empty()) result_.operations.push_back(out->OperationID);
  }

  std::vector<BackedUp> items_;
  kube::ClientConfig target_;
  RestoreClusterAction& action_;
  json restore_;
  std::unique_ptr<kube::ApiClient> client_;
  std::set<ResourceIdentifier> done_;
  Restored result_;
};

std::unique_ptr<fake::FakeApiServer> StartEmptyTarget() {
  auto options = fake::FakeApiServer::LoadConfig(cbp::testing::SourcePath("test/fixtures/sample-cluster/config.yaml"));
  EXPECT_TRUE(options.has_value());
  options->objectFiles.clear();
  options->garbageCollector = true;
  options->garbageCollectorGrace = std::chrono::milliseconds(100);
  auto server = fake::FakeApiServer::Start(std::move(*options));
  EXPECT_TRUE(server.has_value()) << server.error().Text();
  return server ? std::move(*server) : nullptr;
}

// Polls every operation until it completes, at most `rounds` rounds.
std::vector<OperationProgress> Poll(RestoreClusterAction& action, const std::vector<std::string>& ids,
                                    const json& restore, int rounds, int* roundsTaken) {
  std::vector<OperationProgress> last(ids.size());
  std::vector<bool> completed(ids.size(), false);
  for (int round = 1; round <= rounds; ++round) {
    *roundsTaken = round;
    bool all = true;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (completed[k]) continue;
      auto progress = action.Progress(ids[k], restore);
      EXPECT_TRUE(progress.has_value()) << progress.error().Text();
      if (!progress) continue;
      last[k] = *progress;
      completed[k] = progress->Completed;
      all = all && completed[k];
    }
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return last;
}

TEST(RestoreRoundTripTest, EveryClusterComesBackWhole) {
  CapturedFd out(2);
  auto source = SampleCluster::Start();
  ASSERT_NE(source, nullptr);
  std::vector<BackedUp> items;
  const auto first = BackUp(source->config, &items);
  ASSERT_EQ(first.size(), kClusters.size());

  for (const bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "resuming on" : "resuming off");
    auto target = StartEmptyTarget();
    ASSERT_NE(target, nullptr);
    kube::ClientConfig config;
    config.Host = target->URL();
    auto client = kube::ApiClient::New(config);
    if (resume) {
      json map = {{"apiVersion", "v1"}, {"kind", "ConfigMap"},
                  {"metadata", {{"name", "restore-config"}, {"namespace", "quarrow"},
                                {"labels", {{"quarrow.io/plugin-config", ""},
                                            {"quarrow.io/cluster-backup-plugin", "RestoreItemAction"}}}}},
                  {"data", {{"resume-after-restore", "true"}}}};
      ASSERT_TRUE((*client)->Create({"", "v1", "configmaps"}, "quarrow", map).has_value());
    }
    RestoreClusterAction action(NewPluginLogger(), config);
    const json restore = RestoreRecord();
    const Restored restored = RoundTrip(items, config, action, restore).Run();
    EXPECT_EQ(restored.executeFailures, 0);
    int rounds = 0;
    const auto progress = Poll(action, restored.operations, restore, 5, &rounds);
    EXPECT_LE(rounds, 2);
    // c3 names a class that its backup could not hold: its check fails and
    // it stays paused; every other operation succeeds.
    for (const OperationProgress& p : progress) {
      EXPECT_TRUE(p.Completed) << p.Description;
      if (p.Err.find("Cluster ns1/c3 ") == 0) {
        EXPECT_NE(p.Err.find("class ClusterClass ns1/missing-class"), std::string::npos) << p.Err;
      } else {
        EXPECT_EQ(p.Err, "") << p.Description;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the collector's grace
    for (const auto& gone : target->CollectedObjects()) {
      ADD_FAILURE() << "collected: " << gone.resource << " " << gone.ns << "/" << gone.name << ": " << gone.reason;
    }
    // No object keeps the awaiting mark.
    auto marked = (*client)->ListMetadata({"cluster.x-k8s.io", "v1beta1", "machines"}, "",
                                          kube::ListOptions{"restore.quarrow.io/awaiting-owner-references", 0, ""});
    ASSERT_TRUE(marked.has_value());
    EXPECT_TRUE(marked->Items.empty());

    // One object of the sample names its owner (the Cluster c1) by UID with
    // another name ("c1-renamed"): a restore finds owners by name, so that
    // owner is absent for it, and the next backup, which follows owner
    // references, no longer reaches it.
    auto expected = first;
    expected["ns1/c1"].erase(Id{"", "configmaps", "ns1", "c1-addon-values"});
    const auto second = BackUp(config, nullptr);
    for (const auto& [cluster, ids] : expected) {
      const auto again = second.find(cluster);
      ASSERT_NE(again, second.end()) << cluster;
      for (const Id& id : ids) {
        EXPECT_TRUE(again->second.contains(id)) << cluster << " lost " << std::get<1>(id) << " "
                                                << std::get<2>(id) << "/" << std::get<3>(id);
      }
      for (const Id& id : again->second) {
        EXPECT_TRUE(ids.contains(id)) << cluster << " gained " << std::get<1>(id) << " " << std::get<2>(id)
                                      << "/" << std::get<3>(id);
      }
    }

    // The Clusters are resumed only when asked, and only those not paused before.
    for (const auto& [ns, name] : kClusters) {
      auto cluster = (*client)->Get({"cluster.x-k8s.io", "v1beta1", "clusters"}, ns, name);
      ASSERT_TRUE(cluster.has_value());
      const json paused = (*cluster)["spec"].value("paused", json());
      const bool checked = name != "c3";
      EXPECT_EQ(paused == json(true), !(resume && checked)) << ns << "/" << name << ": " << paused.dump();
    }
  }
}

// Execute makes no request, never fails for the item's owners or a bad
// backed-up copy, and starts operations only where there is work.
TEST(RestoreExecuteTest, DecidesWithoutARequest) {
  CapturedFd out(2);
  auto target = SampleCluster::StartEmpty(false);
  ASSERT_NE(target, nullptr);
  RestoreClusterAction action(NewPluginLogger(), target->config);
  const json machineSetOwner = json::array({{{"apiVersion", "cluster.x-k8s.io/v1beta1"}, {"kind", "MachineSet"},
                                             {"name", "ms1"}, {"uid", "old-ms1"}, {"controller", true}}});
  auto object = [](const char* apiVersion, const char* kind, json meta = json::object()) {
    meta["name"] = "o1";
    meta["namespace"] = "ns1";
    return json{{"apiVersion", apiVersion}, {"kind", kind}, {"metadata", meta}};
  };
  struct Case {
    const char* name;
    json item;
    std::string backedUp;  // the backed-up copy's text
    bool operation, marked;
    std::vector<ResourceIdentifier> additional;
  } cases[] = {
      {"owned Machine", object("cluster.x-k8s.io/v1beta1", "Machine"),
       object("cluster.x-k8s.io/v1beta1", "Machine", {{"ownerReferences", machineSetOwner}}).dump(), true, true, {}},
      {"backed-up copy not JSON", object("cluster.x-k8s.io/v1beta1", "Machine"), "{not json", false, false, {}},
      {"references not a list", object("cluster.x-k8s.io/v1beta1", "Machine"),
       object("cluster.x-k8s.io/v1beta1", "Machine", {{"ownerReferences", "ms1"}}).dump(), false, false, {}},
      {"no owners", object("cluster.x-k8s.io/v1beta1", "Machine"), object("cluster.x-k8s.io/v1beta1", "Machine").dump(),
       false, false, {}},
      {"unrelated", object("apps/v1", "ReplicaSet"),
       object("apps/v1", "ReplicaSet",
              {{"ownerReferences", json::array({{{"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"name", "d"}}})}})
           .dump(),
       false, false, {}},
      {"a Cluster without owners", object("cluster.x-k8s.io/v1beta2", "Cluster"),
       object("cluster.x-k8s.io/v1beta2", "Cluster").dump(), true, false, {}},
      {"a binding brings its Cluster first",
       json{{"apiVersion", "addons.cluster.x-k8s.io/v1beta2"}, {"kind", "ClusterResourceSetBinding"},
            {"metadata", {{"name", "b1"}, {"namespace", "ns1"}}}, {"spec", {{"clusterName", "c1"}}}},
       "{}", false, false, {{"cluster.x-k8s.io", "clusters", "ns1", "c1"}}},
  };
  for (const Case& c : cases) {
    auto result = action.Execute(c.item, c.backedUp, RestoreRecord());
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().Text();
    EXPECT_EQ(!result->OperationID.empty(), c.operation) << c.name;
    EXPECT_EQ(!result->UpdatedItem.is_null(), c.marked) << c.name;
    if (c.marked) {
      EXPECT_EQ(result->UpdatedItem["metadata"]["labels"]["restore.quarrow.io/awaiting-owner-references"],
                "uid-restore-1");
    }
    EXPECT_EQ(result->AdditionalItems, c.additional) << c.name;
  }
  EXPECT_EQ(target->server->TotalRequests(), 0);
}

// A write refused because the object changed is read again and retried;
// an ID the action did not make is refused with a clear error.
TEST(RestoreProgressTest, AConflictIsRetriedAndForeignIDsAreRefused) {
  CapturedFd out(2);
  auto target = SampleCluster::StartEmpty(false);
  ASSERT_NE(target, nullptr);
  auto client = kube::ApiClient::New(target->config);
  ASSERT_TRUE(client.has_value());
  const kube::GroupVersionResource machineSets{"cluster.x-k8s.io", "v1beta1", "machinesets"};
  const kube::GroupVersionResource machines{"cluster.x-k8s.io", "v1beta1", "machines"};
  auto owner = (*client)->Create(machineSets, "ns1",
                                 {{"apiVersion", "cluster.x-k8s.io/v1beta1"}, {"kind", "MachineSet"},
                                  {"metadata", {{"name", "ms1"}, {"namespace", "ns1"}}}});
  ASSERT_TRUE(owner.has_value()) << owner.error().Text();

  RestoreClusterAction action(NewPluginLogger(), target->config);
  const json backedUp = {{"apiVersion", "cluster.x-k8s.io/v1beta1"}, {"kind", "Machine"},
                         {"metadata", {{"name", "m1"}, {"namespace", "ns1"}, {"uid", "old-m1"},
                                       {"ownerReferences", json::array({{{"apiVersion", "cluster.x-k8s.io/v1beta1"},
                                                                         {"kind", "MachineSet"}, {"name", "ms1"},
                                                                         {"uid", "old-ms1"}, {"controller", true}}})}}}};
  auto executed = action.Execute(Stripped(backedUp), backedUp.dump(), RestoreRecord());
  ASSERT_TRUE(executed.has_value());
  ASSERT_TRUE((*client)->Create(machines, "ns1", executed->UpdatedItem).has_value());

  // The action writes in the version the server prefers.
  auto preferred = (*client)->PreferredResource("cluster.x-k8s.io", "machines");
  ASSERT_TRUE(preferred.has_value());
  const std::string path = "/apis/cluster.x-k8s.io/" + preferred->Version + "/namespaces/ns1/machines/m1";
  fake::Fault conflict;
  conflict.status = 409;
  conflict.method = "PATCH";
  conflict.times = 1;
  target->server->SetFault(path, conflict);
  auto progress = action.Progress(executed->OperationID, RestoreRecord());
  ASSERT_TRUE(progress.has_value()) << progress.error().Text();
  EXPECT_TRUE(progress->Completed);
  EXPECT_EQ(progress->Err, "");
  EXPECT_EQ(target->server->RequestCount("PATCH", path), 2);
  auto machine = (*client)->Get(machines, "ns1", "m1");
  ASSERT_TRUE(machine.has_value());
  EXPECT_EQ((*machine)["metadata"]["ownerReferences"][0]["uid"], (*owner)["metadata"]["uid"]);
  EXPECT_EQ((*machine)["metadata"]["ownerReferences"][0]["controller"], true);
  EXPECT_FALSE((*machine)["metadata"]["labels"].contains("restore.quarrow.io/awaiting-owner-references"));

  for (const char* id : {"", "op-1", "cluster-backup-plugin/restore/v1:e30"}) {
    auto refused = action.Progress(id, RestoreRecord());
    ASSERT_FALSE(refused.has_value()) << id;
    EXPECT_NE(refused.error().Text().find("was not made by this plugin"), std::string::npos);
    EXPECT_FALSE(action.Cancel(id, RestoreRecord()).has_value()) << id;
  }
}

}  // namespace
}  // namespace cbp::restore
