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
#include "plugin/backup/backup_cluster_action.h"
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
  backup::BackupClusterAction action(NewPluginLogger(), config);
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

// The objects that still carry a label or an annotation of the restore's.
std::vector<std::string> MarksLeft(kube::ApiClient& client) {
  std::vector<std::string> left;
  auto lists = client.ServerPreferredResources();
  EXPECT_TRUE(lists.has_value());
  if (!lists) return left;
  for (const kube::APIResourceList& list : *lists) {
    auto gv = kube::ParseGroupVersion(list.GroupVersion);
    for (const kube::APIResource& resource : list.Resources) {
      if (std::find(resource.Verbs.begin(), resource.Verbs.end(), "list") == resource.Verbs.end()) continue;
      auto page = client.ListMetadataObjects({gv->Group, gv->Version, resource.Name}, "", {}, "restore.quarrow.io/");
      if (!page) {
        // The sample serves a resource whose lists answer 404.
        EXPECT_TRUE(kube::IsNotFound(page.error())) << resource.Name << ": " << page.error().Text();
        continue;
      }
      for (const json& meta : page->Items) {
        const bool labelled = meta.contains("labels") && meta["labels"].contains("restore.quarrow.io/awaiting-owner-references");
        const bool annotated = meta.contains("annotations") && !meta["annotations"].empty();
        if (labelled || annotated) left.push_back(resource.Kind + " " + meta.value("namespace", "") + "/" + meta.value("name", ""));
      }
    }
  }
  return left;
}

json RestoreConfigMap() {
  return {{"apiVersion", "v1"}, {"kind", "ConfigMap"},
          {"metadata", {{"name", "restore-config"}, {"namespace", "quarrow"},
                        {"labels", {{"quarrow.io/plugin-config", ""},
                                    {"quarrow.io/cluster-backup-plugin", "RestoreItemAction"}}}}},
          {"data", {{"resume-after-restore", "true"}}}};
}

// The sample's backup restored into an empty target (resuming on), as far
// as the items: the operations are left to the test to poll.
struct RestoredSample {
  std::unique_ptr<fake::FakeApiServer> target;
  kube::ClientConfig config;
  std::unique_ptr<kube::ApiClient> client;
  std::unique_ptr<RestoreClusterAction> action;
  std::vector<std::string> operations;

  // Whether the Cluster ns/name is paused.
  bool Paused(const std::string& ns, const std::string& name) {
    auto cluster = client->Get({"cluster.x-k8s.io", "v1beta1", "clusters"}, ns, name);
    EXPECT_TRUE(cluster.has_value()) << ns << "/" << name;
    return cluster && (*cluster)["spec"].value("paused", json()) == json(true);
  }
};

RestoredSample RestoreSample(const std::vector<BackedUp>& items, const json& restore) {
  RestoredSample restored;
  restored.target = StartEmptyTarget();
  if (!restored.target) return restored;
  restored.config.Host = restored.target->URL();
  restored.client = std::move(*kube::ApiClient::New(restored.config));
  EXPECT_TRUE(restored.client->Create({"", "v1", "configmaps"}, "quarrow", RestoreConfigMap()).has_value());
  restored.action = std::make_unique<RestoreClusterAction>(NewPluginLogger(), restored.config);
  const Restored made = RoundTrip(items, restored.config, *restored.action, restore).Run();
  EXPECT_EQ(made.executeFailures, 0);
  restored.operations = made.operations;
  return restored;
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
      ASSERT_TRUE((*client)->Create({"", "v1", "configmaps"}, "quarrow", RestoreConfigMap()).has_value());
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
    // No label or annotation of the restore stays.
    EXPECT_EQ(MarksLeft(**client), std::vector<std::string>{});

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

// Execute reads one list of the item's resource and namespace for all its
// calls, never fails for the item's owners or a bad backed-up copy, starts
// operations only where there is work, and returns an object that exists
// already as it came.
TEST(RestoreExecuteTest, DecidesWithOneSharedListAtMost) {
  CapturedFd out(2);
  auto target = SampleCluster::StartEmpty(false);
  ASSERT_NE(target, nullptr);
  auto client = kube::ApiClient::New(target->config);
  ASSERT_TRUE(client.has_value());
  RestoreClusterAction action(NewPluginLogger(), target->config);
  const json machineSetOwner = json::array({{{"apiVersion", "cluster.x-k8s.io/v1beta1"}, {"kind", "MachineSet"},
                                             {"name", "ms1"}, {"uid", "old-ms1"}, {"controller", true}}});
  auto object = [](const char* apiVersion, const char* kind, json meta = json::object(), const char* name = "o1") {
    meta["name"] = name;
    meta["namespace"] = "ns1";
    return json{{"apiVersion", apiVersion}, {"kind", kind}, {"metadata", meta}};
  };
  // An object the target has already.
  const json existing = object("cluster.x-k8s.io/v1beta1", "Machine", {{"labels", {{"a", "b"}}}}, "there");
  ASSERT_TRUE((*client)->Create({"cluster.x-k8s.io", "v1beta1", "machines"}, "ns1", existing).has_value());
  // Discovery, and the list of Machines in ns1, are read once for the
  // restore's Execute calls.
  ASSERT_TRUE(action.Execute(object("cluster.x-k8s.io/v1beta1", "Machine", json::object(), "warm"),
                             object("cluster.x-k8s.io/v1beta1", "Machine", {{"ownerReferences", machineSetOwner}}, "warm").dump(),
                             RestoreRecord()).has_value());
  struct Case {
    const char* name;
    json item;
    std::string backedUp;  // the backed-up copy's text
    bool operation, marked;
    std::vector<ResourceIdentifier> additional;
    long reads;  // requests to the server
  } cases[] = {
      {"owned Machine", object("cluster.x-k8s.io/v1beta1", "Machine"),
       object("cluster.x-k8s.io/v1beta1", "Machine", {{"ownerReferences", machineSetOwner}}).dump(), true, true, {}, 0},
      {"an owned Machine that exists already", existing,
       object("cluster.x-k8s.io/v1beta1", "Machine", {{"ownerReferences", machineSetOwner}}, "there").dump(), false,
       false, {}, 0},
      {"backed-up copy not JSON", object("cluster.x-k8s.io/v1beta1", "Machine"), "{not json", false, false, {}, 0},
      {"references not a list", object("cluster.x-k8s.io/v1beta1", "Machine"),
       object("cluster.x-k8s.io/v1beta1", "Machine", {{"ownerReferences", "ms1"}}).dump(), false, false, {}, 0},
      {"no owners", object("cluster.x-k8s.io/v1beta1", "Machine"), object("cluster.x-k8s.io/v1beta1", "Machine").dump(),
       false, false, {}, 0},
      {"unrelated", object("apps/v1", "ReplicaSet"),
       object("apps/v1", "ReplicaSet",
              {{"ownerReferences", json::array({{{"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"name", "d"}}})}})
           .dump(),
       false, false, {}, 0},
      {"a Cluster without owners", object("cluster.x-k8s.io/v1beta2", "Cluster"),
       object("cluster.x-k8s.io/v1beta2", "Cluster").dump(), true, false, {}, 1},
      {"a binding brings its Cluster first",
       json{{"apiVersion", "addons.cluster.x-k8s.io/v1beta2"}, {"kind", "ClusterResourceSetBinding"},
            {"metadata", {{"name", "b1"}, {"namespace", "ns1"}}}, {"spec", {{"clusterName", "c1"}}}},
       "{}", false, false, {{"cluster.x-k8s.io", "clusters", "ns1", "c1"}}, 0},
  };
  for (const Case& c : cases) {
    target->server->ResetCounters();
    auto result = action.Execute(c.item, c.backedUp, RestoreRecord());
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().Text();
    EXPECT_EQ(!result->OperationID.empty(), c.operation) << c.name;
    EXPECT_LE(result->OperationID.size(), 1024u) << c.name;
    EXPECT_EQ(!result->UpdatedItem.is_null(), c.marked) << c.name;
    if (c.marked) {
      const json& meta = result->UpdatedItem["metadata"];
      EXPECT_EQ(meta["labels"]["restore.quarrow.io/awaiting-owner-references"], "uid-restore-1");
      EXPECT_EQ(meta["annotations"]["restore.quarrow.io/owner-references"],
                R"([["cluster.x-k8s.io/v1beta1","MachineSet","ms1",true,false]])");
    }
    EXPECT_EQ(result->AdditionalItems, c.additional) << c.name;
    EXPECT_EQ(target->server->TotalRequests(), c.reads) << c.name;
  }

  // A list that fails takes the object as absent: it is restored and
  // relinked as any other.
  fake::Fault broken;
  broken.status = 403;
  target->server->SetFault("/apis/cluster.x-k8s.io/v1beta2/namespaces/ns9/machines", broken);
  json elsewhere = object("cluster.x-k8s.io/v1beta1", "Machine", {{"ownerReferences", machineSetOwner}}, "o2");
  elsewhere["metadata"]["namespace"] = "ns9";
  auto result = action.Execute(Stripped(elsewhere), elsewhere.dump(), RestoreRecord());
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->OperationID.empty());
  EXPECT_FALSE(result->UpdatedItem.is_null());
}

// An ID the action did not make is refused with a clear error. (A write
// refused because the object changed is a case of WriteRefusalsToldApart.)
TEST(RestoreProgressTest, ForeignIDsAreRefused) {
  CapturedFd out(2);
  auto target = SampleCluster::StartEmpty(false);
  ASSERT_NE(target, nullptr);
  RestoreClusterAction action(NewPluginLogger(), target->config);
  for (const char* id : {"", "op-1", "cluster-backup-plugin/restore/v1:e30"}) {
    auto refused = action.Progress(id, RestoreRecord());
    ASSERT_FALSE(refused.has_value()) << id;
    EXPECT_NE(refused.error().Text().find("was not made by this plugin"), std::string::npos);
    EXPECT_FALSE(action.Cancel(id, RestoreRecord()).has_value()) << id;
  }
}

// What a backup of the sample (without its error cases) holds.
std::vector<BackedUp> BackedUpSample() {
  auto source = SampleCluster::StartSampleOnly();
  EXPECT_NE(source, nullptr);
  std::vector<BackedUp> items;
  if (source) BackUp(source->config, &items);
  return items;
}

// The positions of the operations whose IDs contain `infix`.
std::vector<std::size_t> OperationsOf(const std::vector<std::string>& ids, const std::string& infix) {
  std::vector<std::size_t> found;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (ids[k].find(infix) != std::string::npos) found.push_back(k);
  }
  return found;
}

// One object of a namespace with several Clusters whose owner references
// cannot be written: its own operation fails with the server's message, its
// Cluster's fails within two rounds naming it and stays paused, and every
// other Cluster completes and is resumed.
TEST(RestoreFailureTest, OneObjectThatCannotBeRelinkedHoldsBackItsClusterAlone) {
  CapturedFd out(2);
  const std::vector<BackedUp> items = BackedUpSample();
  ASSERT_FALSE(items.empty());
  const std::string kcp = "/apis/controlplane.cluster.x-k8s.io/v1beta1/namespaces/ns1/kubeadmcontrolplanes/c1-control-plane";
  struct Case {
    const char* name;
    int status;
    std::string message;  // the server's, expected in the errors
  } cases[] = {
      {"forbidden", 403,
       R"(kubeadmcontrolplanes.controlplane.cluster.x-k8s.io "c1-control-plane" is forbidden: cannot set blockOwnerDeletion)"},
      {"refused by a webhook", 422,
       R"(admission webhook "validation.kubeadmcontrolplane.controlplane.cluster.x-k8s.io" denied the request: owner references are frozen)"},
      {"not found on the patch", 404, "the server could not find the requested resource"},
      {"unavailable after the retries", 503, "the server is currently unable to handle the request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json restore = RestoreRecord();
    RestoredSample restored = RestoreSample(items, restore);
    ASSERT_NE(restored.target, nullptr);
    fake::Fault refused;
    refused.status = c.status;
    refused.message = c.message;
    refused.method = "PATCH";
    refused.retryAfterSeconds = c.status == 503 ? 0 : -1;
    restored.target->SetFault(kcp, refused);

    // The Clusters come first in each round, so that c1's check sees its
    // control plane still awaiting before it fails.
    std::vector<std::string> ids = restored.operations;
    std::stable_partition(ids.begin(), ids.end(),
                          [](const std::string& id) { return id.find(":cluster:") != std::string::npos; });
    int rounds = 0;
    const auto progress = Poll(*restored.action, ids, restore, 4, &rounds);
    EXPECT_LE(rounds, 2);
    for (std::size_t k = 0; k < ids.size(); ++k) {
      const OperationProgress& p = progress[k];
      EXPECT_TRUE(p.Completed) << ids[k] << ": " << p.Description;
      if (ids[k].find(":KubeadmControlPlane:ns1:c1-control-plane") != std::string::npos) {
        EXPECT_NE(p.Err.find(c.message), std::string::npos) << p.Err;
      } else if (ids[k].find(":Cluster:ns1:c1") != std::string::npos) {
        EXPECT_NE(p.Err.find("KubeadmControlPlane ns1/c1-control-plane: failed to put back"), std::string::npos) << p.Err;
        EXPECT_NE(p.Err.find(c.message), std::string::npos) << p.Err;
      } else if (ids[k].find(":Cluster:ns1:c3") != std::string::npos) {
        EXPECT_NE(p.Err.find("class ClusterClass ns1/missing-class"), std::string::npos) << p.Err;
      } else {
        EXPECT_EQ(p.Err, "") << ids[k] << ": " << p.Description;
      }
    }
    if (c.status == 422) {
      // One write of the references, refused at once; one to take the mark off.
      EXPECT_EQ(restored.target->RequestCount("PATCH", kcp), 2);
    }
    EXPECT_TRUE(restored.Paused("ns1", "c1"));
    EXPECT_FALSE(restored.Paused("ns1", "c2"));
    EXPECT_FALSE(restored.Paused("ns2", "d1"));
    // What stays of the restore: the mark on the one object no write reaches.
    EXPECT_EQ(MarksLeft(*restored.client), std::vector<std::string>{"KubeadmControlPlane ns1/c1-control-plane"});
  }
}

// A group that does not answer discovery holds back only what needs it,
// and is looked for again: its objects and their Cluster then complete. A
// list of the scan for awaiting objects that fails is skipped, and named.
TEST(RestoreFailureTest, AGroupOrAListThatFailsHoldsBackOnlyWhatNeedsIt) {
  CapturedFd out(2);
  const std::vector<BackedUp> items = BackedUpSample();
  ASSERT_FALSE(items.empty());
  const json restore = RestoreRecord();
  RestoredSample restored = RestoreSample(items, restore);
  ASSERT_NE(restored.target, nullptr);
  fake::Fault unavailable;
  unavailable.status = 503;
  unavailable.retryAfterSeconds = 0;
  restored.target->SetFault("/apis/controlplane.cluster.x-k8s.io/v1beta1", unavailable);
  // The rounds run in a new process, as they may.
  RestoreClusterAction action(NewPluginLogger(), restored.config);
  int rounds = 0;
  auto first = Poll(action, restored.operations, restore, 1, &rounds);
  const std::size_t kcp = OperationsOf(restored.operations, ":KubeadmControlPlane:ns1:c1-control-plane").at(0);
  const std::size_t c1 = OperationsOf(restored.operations, ":Cluster:ns1:c1").at(0);
  const std::size_t md = OperationsOf(restored.operations, ":MachineDeployment:ns1:c1-md-0").at(0);
  EXPECT_FALSE(first[kcp].Completed);
  EXPECT_NE(first[kcp].Description.find(R"(the API group "controlplane.cluster.x-k8s.io" did not answer discovery)"),
            std::string::npos) << first[kcp].Description;
  EXPECT_FALSE(first[c1].Completed) << first[c1].Description;
  EXPECT_TRUE(first[md].Completed) << first[md].Description;  // it needs nothing of that group
  EXPECT_EQ(first[md].Err, "");

  restored.target->SetFault("/apis/controlplane.cluster.x-k8s.io/v1beta1", fake::Fault{});
  fake::Fault forbidden;
  forbidden.status = 403;
  restored.target->SetFault("/apis/ipam.cluster.x-k8s.io/v1beta1/ipaddresses", forbidden);
  // The next round, once the last one's shared reads are let go.
  std::this_thread::sleep_for(kRoundIdle + std::chrono::milliseconds(200));
  const auto last = Poll(action, restored.operations, restore, 3, &rounds);
  for (std::size_t k = 0; k < last.size(); ++k) {
    EXPECT_TRUE(last[k].Completed) << restored.operations[k] << ": " << last[k].Description;
    if (restored.operations[k].find(":Cluster:ns1:c3") == std::string::npos) {
      EXPECT_EQ(last[k].Err, "") << restored.operations[k];
    }
  }
  EXPECT_FALSE(restored.Paused("ns1", "c1"));
  EXPECT_NE(last[c1].Description.find("not checked, as their lists failed: ipaddresses.ipam.cluster.x-k8s.io"),
            std::string::npos) << last[c1].Description;
}

// The refusals of one write, told apart: a change of the object is read
// again and retried, a refusal that is not one fails at once with the
// server's words, an object deleted meanwhile is gone.
TEST(RestoreProgressTest, WriteRefusalsToldApart) {
  CapturedFd out(2);
  const kube::GroupVersionResource machineSets{"cluster.x-k8s.io", "v1beta1", "machinesets"};
  const kube::GroupVersionResource machines{"cluster.x-k8s.io", "v1beta1", "machines"};
  const std::string path = "/apis/cluster.x-k8s.io/v1beta2/namespaces/ns1/machines/m1";
  // What happens beside the write, while the server holds it.
  enum class Meanwhile { kNothing, kLabelled, kDeleted };
  struct Case {
    const char* name;
    int status;  // the fault's, 0 for none
    Meanwhile meanwhile;
    bool completed;
    std::string err;  // expected in the error; "" for none
    std::string description;
    long patches;
  } cases[] = {
      {"a conflict", 409, Meanwhile::kNothing, true, "", "put back: 1 of 1", 2},
      {"changed during the write", 0, Meanwhile::kLabelled, true, "", "put back: 1 of 1", 2},
      {"refused by a webhook", 422, Meanwhile::kNothing, true, "denied the request: no", "", 2},
      {"forbidden", 403, Meanwhile::kNothing, true, "is forbidden", "", 2},
      {"deleted during the write", 0, Meanwhile::kDeleted, true, "", "was deleted before its owner references were put back", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = SampleCluster::StartEmpty(false);
    ASSERT_NE(target, nullptr);
    auto client = kube::ApiClient::New(target->config);
    ASSERT_TRUE(client.has_value());
    auto owner = (*client)->Create(machineSets, "ns1",
                                   {{"apiVersion", "cluster.x-k8s.io/v1beta1"}, {"kind", "MachineSet"},
                                    {"metadata", {{"name", "ms1"}, {"namespace", "ns1"}}}});
    ASSERT_TRUE(owner.has_value());
    RestoreClusterAction action(NewPluginLogger(), target->config);
    // The backed-up owner names a version the target no longer serves.
    const json backedUp = {{"apiVersion", "cluster.x-k8s.io/v1beta1"}, {"kind", "Machine"},
                           {"metadata", {{"name", "m1"}, {"namespace", "ns1"}, {"uid", "old-m1"},
                                         {"ownerReferences", json::array({{{"apiVersion", "cluster.x-k8s.io/v1alpha4"},
                                                                           {"kind", "MachineSet"}, {"name", "ms1"},
                                                                           {"uid", "old-ms1"}, {"controller", true}}})}}}};
    auto executed = action.Execute(Stripped(backedUp), backedUp.dump(), RestoreRecord());
    ASSERT_TRUE(executed.has_value());
    ASSERT_TRUE((*client)->Create(machines, "ns1", executed->UpdatedItem).has_value());

    fake::Fault fault;
    fault.method = "PATCH";
    fault.times = 1;
    if (c.status != 0) {
      fault.status = c.status;
      if (c.status == 422) fault.message = R"(admission webhook "validation.machine" denied the request: no)";
      if (c.status == 403) fault.message = R"(machines.cluster.x-k8s.io "m1" is forbidden: no)";
    } else {
      fault.latencyMs = 400;  // the write waits while the object changes
    }
    target->server->SetFault(path, fault);
    std::thread beside;
    if (c.meanwhile != Meanwhile::kNothing) {
      beside = std::thread([&, meanwhile = c.meanwhile] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto other = kube::ApiClient::New(target->config);
        if (meanwhile == Meanwhile::kLabelled) {
          EXPECT_TRUE((*other)->Patch(machines, "ns1", "m1", kube::PatchType::kMerge,
                                      R"({"metadata":{"labels":{"adopted":"yes"}}})").has_value());
        } else {
          EXPECT_TRUE((*other)->Delete(machines, "ns1", "m1").has_value());
        }
      });
    }
    auto progress = action.Progress(executed->OperationID, RestoreRecord());
    if (beside.joinable()) beside.join();
    ASSERT_TRUE(progress.has_value()) << progress.error().Text();
    EXPECT_EQ(progress->Completed, c.completed);
    if (c.err.empty()) {
      EXPECT_EQ(progress->Err, "");
    } else {
      EXPECT_NE(progress->Err.find(c.err), std::string::npos) << progress->Err;
    }
    EXPECT_NE(progress->Description.find(c.description), std::string::npos) << progress->Description;
    EXPECT_EQ(target->server->RequestCount("PATCH", path), c.patches);
    if (c.err.empty() && c.meanwhile != Meanwhile::kDeleted) {
      auto machine = (*client)->Get(machines, "ns1", "m1");
      ASSERT_TRUE(machine.has_value());
      const json& refs = (*machine)["metadata"]["ownerReferences"];
      ASSERT_EQ(refs.size(), 1u);
      EXPECT_EQ(refs[0]["uid"], (*owner)["metadata"]["uid"]);
      EXPECT_EQ(refs[0]["apiVersion"], "cluster.x-k8s.io/v1beta2");  // the version the owner was found under
      EXPECT_EQ(refs[0]["controller"], true);
      EXPECT_FALSE((*machine)["metadata"]["labels"].contains("restore.quarrow.io/awaiting-owner-references"));
      EXPECT_FALSE((*machine)["metadata"].contains("annotations") &&
                   (*machine)["metadata"]["annotations"].contains("restore.quarrow.io/owner-references"));
    }
  }
}

// A ConfigMap shared by 2,000 ClusterResourceSets gets an owner reference
// from each: its operation ID stays short, and all of them come back.
TEST(RestoreProgressTest, AnObjectWithThousandsOfOwners) {
  CapturedFd out(2);
  auto target = SampleCluster::StartEmpty(false);
  ASSERT_NE(target, nullptr);
  auto client = kube::ApiClient::New(target->config);
  ASSERT_TRUE(client.has_value());
  constexpr int kOwners = 2000;
  json refs = json::array();
  std::map<std::string, std::string> uids;
  for (int k = 0; k < kOwners; ++k) {
    const std::string name = "crs-" + std::to_string(k);
    auto made = (*client)->Create({"addons.cluster.x-k8s.io", "v1beta2", "clusterresourcesets"}, "ns1",
                                  {{"apiVersion", "addons.cluster.x-k8s.io/v1beta2"}, {"kind", "ClusterResourceSet"},
                                   {"metadata", {{"name", name}, {"namespace", "ns1"}}}});
    ASSERT_TRUE(made.has_value());
    uids[name] = (*made)["metadata"]["uid"];
    refs.push_back({{"apiVersion", "addons.cluster.x-k8s.io/v1beta2"}, {"kind", "ClusterResourceSet"},
                    {"name", name}, {"uid", "old-" + std::to_string(k)}});
  }
  const json backedUp = {{"apiVersion", "v1"}, {"kind", "ConfigMap"},
                         {"metadata", {{"name", "shared-addons"}, {"namespace", "ns1"}, {"ownerReferences", refs}}},
                         {"data", {{"a", "b"}}}};
  RestoreClusterAction action(NewPluginLogger(), target->config);
  auto executed = action.Execute(Stripped(backedUp), backedUp.dump(), RestoreRecord());
  ASSERT_TRUE(executed.has_value());
  EXPECT_LE(executed->OperationID.size(), 1024u);
  ASSERT_TRUE((*client)->Create({"", "v1", "configmaps"}, "ns1", executed->UpdatedItem).has_value());
  auto progress = action.Progress(executed->OperationID, RestoreRecord());
  ASSERT_TRUE(progress.has_value()) << progress.error().Text();
  EXPECT_TRUE(progress->Completed);
  EXPECT_EQ(progress->Err, "");
  auto live = (*client)->Get({"", "v1", "configmaps"}, "ns1", "shared-addons");
  ASSERT_TRUE(live.has_value());
  const json& written = (*live)["metadata"]["ownerReferences"];
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kOwners));
  for (const json& ref : written) EXPECT_EQ(ref["uid"], uids[ref["name"]]);
  EXPECT_FALSE((*live)["metadata"].contains("annotations") && !(*live)["metadata"]["annotations"].empty());
}

// Under a namespace mapping, the namespaces a v1beta1 Cluster's spec names
// follow it when they are mapped, and its check looks there.
TEST(RestoreProgressTest, AMappedClusterNamesItsMappedNamespaces) {
  CapturedFd out(2);
  auto target = SampleCluster::StartEmpty(false);
  ASSERT_NE(target, nullptr);
  auto client = kube::ApiClient::New(target->config);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*client)->Create({"", "v1", "configmaps"}, "quarrow", RestoreConfigMap()).has_value());
  const json restore = RestoreRecord({{"src", "dst"}, {"classes-src", "classes-dst"}});
  struct Case {
    const char* name;
    std::string classNamespace;  // in the backup
    std::string classThere;      // where the target has the class
  } cases[] = {
      {"mapped class namespace", "classes-src", "classes-dst"},
      {"unmapped class namespace", "shared", "shared"},
      {"the Cluster's own namespace", "src", "dst"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new process for each: a round's reads predate the next case's objects.
    RestoreClusterAction action(NewPluginLogger(), target->config);
    const std::string name = "m" + std::to_string(++n);
    ASSERT_TRUE((*client)->Create({"cluster.x-k8s.io", "v1beta1", "clusterclasses"}, c.classThere,
                                  {{"apiVersion", "cluster.x-k8s.io/v1beta1"}, {"kind", "ClusterClass"},
                                   {"metadata", {{"name", name + "-class"}, {"namespace", c.classThere}}}})
                    .has_value());
    ASSERT_TRUE((*client)->Create({"infrastructure.cluster.x-k8s.io", "v1beta1", "qelvarclusters"}, "dst",
                                  {{"apiVersion", "infrastructure.cluster.x-k8s.io/v1beta1"}, {"kind", "QelvarCluster"},
                                   {"metadata", {{"name", name}, {"namespace", "dst"}}}})
                    .has_value());
    ASSERT_TRUE((*client)->Create({"controlplane.cluster.x-k8s.io", "v1beta1", "kubeadmcontrolplanes"}, "dst",
                                  {{"apiVersion", "controlplane.cluster.x-k8s.io/v1beta1"}, {"kind", "KubeadmControlPlane"},
                                   {"metadata", {{"name", name}, {"namespace", "dst"}}}})
                    .has_value());
    const json cluster = {
        {"apiVersion", "cluster.x-k8s.io/v1beta1"}, {"kind", "Cluster"},
        {"metadata", {{"name", name}, {"namespace", "src"}}},
        {"spec", {{"paused", true},
                  {"infrastructureRef", {{"apiVersion", "infrastructure.cluster.x-k8s.io/v1beta1"},
                                         {"kind", "QelvarCluster"}, {"name", name}, {"namespace", "src"}}},
                  {"controlPlaneRef", {{"apiVersion", "controlplane.cluster.x-k8s.io/v1beta1"},
                                       {"kind", "KubeadmControlPlane"}, {"name", name}, {"namespace", "src"}}},
                  {"topology", {{"class", name + "-class"}, {"classNamespace", c.classNamespace}, {"version", "v1.31.0"}}}}}};
    auto executed = action.Execute(cluster, cluster.dump(), restore);
    ASSERT_TRUE(executed.has_value());
    ASSERT_FALSE(executed->UpdatedItem.is_null());
    json created = executed->UpdatedItem;
    EXPECT_EQ(created["spec"]["infrastructureRef"]["namespace"], "dst");
    EXPECT_EQ(created["spec"]["controlPlaneRef"]["namespace"], "dst");
    EXPECT_EQ(created["spec"]["topology"]["classNamespace"], c.classThere);
    created["metadata"]["namespace"] = "dst";
    ASSERT_TRUE((*client)->Create({"cluster.x-k8s.io", "v1beta1", "clusters"}, "dst", created).has_value());
    auto progress = action.Progress(executed->OperationID, restore);
    ASSERT_TRUE(progress.has_value()) << progress.error().Text();
    EXPECT_TRUE(progress->Completed);
    EXPECT_EQ(progress->Err, "");
    EXPECT_NE(progress->Description.find("checked and resumed"), std::string::npos) << progress->Description;
  }
  // The v1beta2 form names the class's namespace in classRef.
  RestoreClusterAction action(NewPluginLogger(), target->config);
  json v1beta2 = {{"apiVersion", "cluster.x-k8s.io/v1beta2"}, {"kind", "Cluster"},
                  {"metadata", {{"name", "n1"}, {"namespace", "src"}}},
                  {"spec", {{"topology", {{"classRef", {{"name", "cc"}, {"namespace", "classes-src"}}}}}}}};
  auto executed = action.Execute(v1beta2, v1beta2.dump(), restore);
  ASSERT_TRUE(executed.has_value());
  EXPECT_EQ(executed->UpdatedItem["spec"]["topology"]["classRef"]["namespace"], "classes-dst");
}

// A cluster-scoped object cannot have a namespaced owner: such an owner is
// left out with a warning, as an absent one is.
TEST(RestoreProgressTest, ANamespacedOwnerOfAClusterScopedObjectIsLeftOut) {
  CapturedFd out(2);
  auto target = SampleCluster::StartEmpty(false);
  ASSERT_NE(target, nullptr);
  auto client = kube::ApiClient::New(target->config);
  ASSERT_TRUE(client.has_value());
  for (const char* ns : {"ns1", "ns2"}) {
    ASSERT_TRUE((*client)->Create({"cluster.x-k8s.io", "v1beta1", "clusters"}, ns,
                                  {{"apiVersion", "cluster.x-k8s.io/v1beta1"}, {"kind", "Cluster"},
                                   {"metadata", {{"name", "c1"}, {"namespace", ns}}}})
                    .has_value());
  }
  const json backedUp = {{"apiVersion", "infrastructure.cluster.x-k8s.io/v1beta1"}, {"kind", "QelvarClusterIdentity"},
                         {"metadata", {{"name", "id1"},
                                       {"ownerReferences", json::array({{{"apiVersion", "cluster.x-k8s.io/v1beta1"},
                                                                         {"kind", "Cluster"}, {"name", "c1"},
                                                                         {"uid", "old-c1"}}})}}}};
  RestoreClusterAction action(NewPluginLogger(), target->config);
  auto executed = action.Execute(Stripped(backedUp), backedUp.dump(), RestoreRecord());
  ASSERT_TRUE(executed.has_value());
  ASSERT_TRUE((*client)->Create({"infrastructure.cluster.x-k8s.io", "v1beta1", "qelvarclusteridentities"}, "",
                                executed->UpdatedItem).has_value());
  auto progress = action.Progress(executed->OperationID, RestoreRecord());
  ASSERT_TRUE(progress.has_value()) << progress.error().Text();
  EXPECT_TRUE(progress->Completed);
  EXPECT_EQ(progress->Err, "");
  EXPECT_NE(progress->Description.find("owners left out: Cluster c1: Cluster is namespaced"), std::string::npos)
      << progress->Description;
  auto live = (*client)->Get({"infrastructure.cluster.x-k8s.io", "v1beta1", "qelvarclusteridentities"}, "", "id1");
  ASSERT_TRUE(live.has_value());
  EXPECT_FALSE((*live)["metadata"].contains("ownerReferences") && !(*live)["metadata"]["ownerReferences"].empty());
  EXPECT_NE(out.Read().find("cannot own a cluster-scoped object"), std::string::npos);
}

// Cancel writes no owner reference, and takes the restore's label, owner
// list and recorded failures off where it can; a Cluster stays paused.
TEST(RestoreProgressTest, CancelTakesTheRestoresMarksOff) {
  CapturedFd out(2);
  auto target = SampleCluster::StartEmpty(false);
  ASSERT_NE(target, nullptr);
  auto client = kube::ApiClient::New(target->config);
  ASSERT_TRUE(client.has_value());
  RestoreClusterAction action(NewPluginLogger(), target->config);
  const kube::GroupVersionResource machines{"cluster.x-k8s.io", "v1beta1", "machines"};
  const kube::GroupVersionResource clusters{"cluster.x-k8s.io", "v1beta1", "clusters"};
  const json machine = {{"apiVersion", "cluster.x-k8s.io/v1beta1"}, {"kind", "Machine"},
                        {"metadata", {{"name", "m1"}, {"namespace", "ns1"},
                                      {"ownerReferences", json::array({{{"apiVersion", "cluster.x-k8s.io/v1beta1"},
                                                                        {"kind", "Cluster"}, {"name", "c1"},
                                                                        {"uid", "old-c1"}}})}}}};
  const json cluster = {{"apiVersion", "cluster.x-k8s.io/v1beta1"}, {"kind", "Cluster"},
                        {"metadata", {{"name", "c1"}, {"namespace", "ns1"}}}, {"spec", {{"paused", true}}}};
  std::vector<std::string> ids;
  for (const auto& [object, gvr] : {std::pair{machine, machines}, std::pair{cluster, clusters}}) {
    auto executed = action.Execute(Stripped(object), object.dump(), RestoreRecord());
    ASSERT_TRUE(executed.has_value());
    const json created = executed->UpdatedItem.is_null() ? Stripped(object) : executed->UpdatedItem;
    ASSERT_TRUE((*client)->Create(gvr, "ns1", created).has_value());
    ids.push_back(executed->OperationID);
  }
  // A failure of one of its objects, recorded on the Cluster.
  ASSERT_TRUE((*client)->Patch(clusters, "ns1", "c1", kube::PatchType::kMerge,
                               R"({"metadata":{"annotations":{"restore.quarrow.io/owner-references-failed-0123456789abcdef":"KubeadmControlPlane ns1/kcp: no"}}})")
                  .has_value());
  for (const std::string& id : ids) EXPECT_TRUE(action.Cancel(id, RestoreRecord()).has_value()) << id;
  EXPECT_EQ(MarksLeft(**client), std::vector<std::string>{});
  auto live = (*client)->Get(machines, "ns1", "m1");
  ASSERT_TRUE(live.has_value());
  EXPECT_FALSE((*live)["metadata"].contains("ownerReferences"));
  auto paused = (*client)->Get(clusters, "ns1", "c1");
  ASSERT_TRUE(paused.has_value());
  EXPECT_EQ((*paused)["spec"]["paused"], true);
}

}  // namespace
}  // namespace cbp::restore
