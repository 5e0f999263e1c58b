// The real plugin's restore action, played by the test host exactly as the
// backup server restores: the sample's Clusters backed up through the
// plugin, restored into an empty server that garbage-collects orphans (a
// new plugin process for each polling round), and backed up again.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <set>

#include "kube/http_client.h"
#include "support/build_paths.h"
#include "support/sample_cluster.h"
#include "test_host/restore_player.h"

namespace cbp::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testhost::BackedUpItem;
using testhost::ItemIdentity;
using testhost::LaunchOptions;
using testhost::RestoreReport;

std::string PluginBinary() {
  const char* other = std::getenv("CBP_PLUGIN_BINARY");
  return other != nullptr && *other != '\0' ? other : cbp::paths::Executable("cluster-backup-plugin");
}

json BackupRecord() {
  return {{"apiVersion", "quarrow.io/v1"}, {"kind", "Backup"},
          {"metadata", {{"name", "b1"}, {"namespace", "quarrow"}, {"uid", "uid-e2e-backup"}}},
          {"spec", json::object()}};
}

json RestoreRecord(json mapping = json::object()) {
  return {{"apiVersion", "quarrow.io/v1"}, {"kind", "Restore"},
          {"metadata", {{"name", "r1"}, {"namespace", "quarrow"}, {"uid", "uid-e2e-restore"}}},
          {"spec", {{"namespaceMapping", std::move(mapping)}, {"itemOperationTimeout", "1m0s"}}}};
}

class RestoreE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    socketDir_ = ::testing::TempDir() + "/restore-e2e-sockets";
    fs::create_directories(socketDir_);
  }

  LaunchOptions Options(cbp::testing::SampleCluster& server, const std::string& name) {
    const std::string kubeconfig = ::testing::TempDir() + "/restore-e2e-" + name + ".yaml";
    EXPECT_TRUE(server.server->WriteKubeconfig(kubeconfig).has_value());
    LaunchOptions o;
    o.pluginPath = PluginBinary();
    o.socketDir = socketDir_;
    o.env = {{"KUBECONFIG", kubeconfig}};
    return o;
  }

  // Every item a backup of each Cluster of `server` holds.
  std::vector<BackedUpItem> BackUp(cbp::testing::SampleCluster& server, const std::string& name,
                                   const std::string& clusterVersion = "v1beta1") {
    testhost::BackupThroughPluginOptions o;
    o.clusterVersion = clusterVersion;
    o.launch = Options(server, name);
    o.source = {server.server->URL(), "", ""};
    o.backup = BackupRecord();
    auto items = testhost::BackUpThroughPlugin(o);
    EXPECT_TRUE(items.has_value()) << items.error().Text();
    return items ? *items : std::vector<BackedUpItem>{};
  }

  RestoreReport Restore(const std::vector<BackedUpItem>& items, cbp::testing::SampleCluster& target,
                        json restore = RestoreRecord(),
                        std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    testhost::RestoreOptions o;
    o.launch = Options(target, "target");
    o.backup = items;
    o.target = {target.server->URL(), "", ""};
    o.restore = std::move(restore);
    o.roundInterval = std::chrono::milliseconds(100);
    o.additionalItemsPollInterval = std::chrono::milliseconds(50);
    o.targetServer = target.server.get();
    o.operationTimeout = timeout;
    auto report = testhost::PlayRestore(o);
    EXPECT_TRUE(report.has_value()) << report.error().Text();
    return report ? *report : RestoreReport{};
  }

  // Backs up with Clusters in `version`, restores, backs up again.
  void RoundTrip(const std::string& version);

  std::string socketDir_;
};

std::set<ItemIdentity> Identities(const std::vector<BackedUpItem>& items) {
  std::set<ItemIdentity> out;
  for (const BackedUpItem& item : items) out.insert(item.Identity());
  return out;
}

// A backup in item blocks backs up what a backup by Execute alone does,
// whether one worker or four take the blocks: each Cluster's block holds
// what its Execute names, and no item is in two blocks.
TEST_F(RestoreE2ETest, ItemBlocksBackUpWhatExecuteDoes) {
  auto source = cbp::testing::SampleCluster::StartSampleOnly();
  ASSERT_NE(source, nullptr);
  const std::set<ItemIdentity> byExecute = Identities(BackUp(*source, "source"));
  ASSERT_GT(byExecute.size(), 50u);
  testhost::BackupThroughPluginOptions o;
  o.launch = Options(*source, "blocks");
  o.source = {source->server->URL(), "", ""};
  o.backup = BackupRecord();
  for (const int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    auto blocks = testhost::BackUpInItemBlocks(o, workers);
    ASSERT_TRUE(blocks.has_value()) << blocks.error().Text();
    EXPECT_EQ(Identities(blocks->items), byExecute);
    EXPECT_EQ(blocks->items.size(), byExecute.size());  // each item once
    EXPECT_EQ(blocks->relatedCalls, blocks->blocks);
    EXPECT_EQ(blocks->executeCalls, blocks->blocks);
  }
}

// Every Cluster's objects come back with their owner references, so that a
// backup of the restored cluster names what the first backup named; no
// object is garbage-collected; each operation completes in the first round
// or the next; c3, whose class the backup could not hold, stays paused.
// Both versions of the Cluster: the backup server hands v1beta1 Clusters
// over on Cluster API before 1.11, v1beta2 after, and the stored copy is
// restored in that version.
TEST_F(RestoreE2ETest, TheRestoredClusterBacksUpAsTheFirst) {
  for (const std::string version : {"v1beta1", "v1beta2"}) {
    SCOPED_TRACE(version);
    RoundTrip(version);
  }
}

void RestoreE2ETest::RoundTrip(const std::string& version) {
  auto source = cbp::testing::SampleCluster::StartSampleOnly();
  ASSERT_NE(source, nullptr);
  const std::vector<BackedUpItem> first = BackUp(*source, "source", version);
  ASSERT_GT(first.size(), 50u);

  auto target = cbp::testing::SampleCluster::StartEmpty(true, std::chrono::milliseconds(200));
  ASSERT_NE(target, nullptr);
  const RestoreReport report = Restore(first, *target);
  EXPECT_TRUE(report.executeFailed.empty());
  EXPECT_TRUE(report.createFailed.empty());
  ASSERT_FALSE(report.operations.empty());
  EXPECT_LE(report.rounds, 2);
  for (const auto& op : report.operations) {
    EXPECT_TRUE(op.completed) << op.item.String();
    EXPECT_LE(op.progressCalls, 2) << op.item.String();
    if (op.item.name == "c3" && op.item.resource == "clusters") {
      EXPECT_NE(op.error.find("missing-class"), std::string::npos) << op.error;
    } else {
      EXPECT_FALSE(op.failed) << op.item.String() << ": " << op.error;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the collector's grace
  for (const auto& gone : target->server->CollectedObjects()) {
    ADD_FAILURE() << "collected " << gone.resource << " " << gone.ns << "/" << gone.name << ": " << gone.reason;
  }

  // The sample's c1-addon-values names its owner c1 by UID under another
  // name ("c1-renamed"): owners are found by name, so that one is absent
  // for it and the next backup no longer reaches it.
  std::set<ItemIdentity> want = Identities(first);
  want.erase({"", "configmaps", "ns1", "c1-addon-values"});
  std::set<ItemIdentity> got = Identities(BackUp(*target, "second", version));
  for (const ItemIdentity& id : want) EXPECT_TRUE(got.contains(id)) << "lost " << id.String();
  for (const ItemIdentity& id : got) EXPECT_TRUE(want.contains(id)) << "gained " << id.String();
}

// With a namespace mapping the owners are found in the target namespace;
// an object that already exists in the target is left as it is, with no
// operation; a refused write fails its own operation with the server's
// message, and its Cluster's within two rounds, naming it.
TEST_F(RestoreE2ETest, MappingExistingObjectsAndRefusedWrites) {
  auto source = cbp::testing::SampleCluster::StartSampleOnly();
  ASSERT_NE(source, nullptr);
  const std::vector<BackedUpItem> items = BackUp(*source, "source");
  auto target = cbp::testing::SampleCluster::StartEmpty(true, std::chrono::milliseconds(200));
  ASSERT_NE(target, nullptr);
  auto client = kube::ApiClient::New(target->config);
  ASSERT_TRUE(client.has_value());
  // Already there: a Secret of d1 with an owner of its own making.
  const json existing = {{"apiVersion", "v1"}, {"kind", "Secret"},
                         {"metadata", {{"name", "d1-kubeconfig"}, {"namespace", "ns2-restored"},
                                       {"labels", {{"kept", "yes"}}}}}};
  ASSERT_TRUE((*client)->Create({"", "v1", "secrets"}, "ns2-restored", existing).has_value());
  // Refused: every write to d1's control plane.
  fake::Fault refused;
  refused.status = 403;
  refused.method = "PATCH";
  refused.message = "kubeadmcontrolplanes is forbidden: no patching here";
  target->server->SetFault(
      "/apis/controlplane.cluster.x-k8s.io/v1beta1/namespaces/ns2-restored/kubeadmcontrolplanes/d1-control-plane",
      refused);

  // d1's control plane never gets its owners back: d1's operation fails
  // long before the timeout, and d1 stays paused.
  const RestoreReport report =
      Restore(items, *target, RestoreRecord({{"ns2", "ns2-restored"}}), std::chrono::seconds(30));
  std::map<std::string, const testhost::OperationOutcome*> ops;
  // Operations are reported by the backed-up identity of their item.
  for (const auto& op : report.operations) ops[op.item.resource + "/" + op.item.ns + "/" + op.item.name] = &op;

  EXPECT_EQ(ops.count("secrets/ns2/d1-kubeconfig"), 0u);
  auto kept = (*client)->Get({"", "v1", "secrets"}, "ns2-restored", "d1-kubeconfig");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ((*kept)["metadata"]["labels"], json({{"kept", "yes"}}));
  EXPECT_FALSE((*kept)["metadata"].contains("ownerReferences"));

  const auto* controlPlane = ops["kubeadmcontrolplanes/ns2/d1-control-plane"];
  ASSERT_NE(controlPlane, nullptr);
  EXPECT_TRUE(controlPlane->failed);
  EXPECT_NE(controlPlane->error.find("no patching here"), std::string::npos) << controlPlane->error;

  const auto* cluster = ops["clusters/ns2/d1"];
  ASSERT_NE(cluster, nullptr);
  EXPECT_TRUE(cluster->failed) << cluster->error;
  EXPECT_FALSE(cluster->timedOut);
  EXPECT_LE(cluster->progressCalls, 2);
  EXPECT_NE(cluster->error.find("KubeadmControlPlane ns2-restored/d1-control-plane"), std::string::npos) << cluster->error;
  EXPECT_NE(cluster->error.find("no patching here"), std::string::npos) << cluster->error;
  // No reply sets a start time it does not know.
  for (const auto& op : report.operations) {
    if (op.lastProgress) {
      EXPECT_FALSE(op.lastProgress->startedSeconds.has_value()) << op.item.name;
    }
  }

  // d1's infrastructure cluster got its owner, the d1 restored in ns2-restored.
  auto d1 = (*client)->Get({"cluster.x-k8s.io", "v1beta1", "clusters"}, "ns2-restored", "d1");
  ASSERT_TRUE(d1.has_value()) << d1.error().Text();
  EXPECT_EQ((*d1)["spec"]["paused"], true);
  auto infra = (*client)->Get({"infrastructure.cluster.x-k8s.io", "v1beta1", "qelvarclusters"}, "ns2-restored", "d1");
  ASSERT_TRUE(infra.has_value()) << infra.error().Text();
  ASSERT_TRUE((*infra)["metadata"]["ownerReferences"].is_array());
  EXPECT_EQ((*infra)["metadata"]["ownerReferences"][0]["uid"], (*d1)["metadata"]["uid"]);
  EXPECT_FALSE((*infra)["metadata"]["labels"].contains("restore.quarrow.io/awaiting-owner-references"));
}


// A failing object tells its Cluster with a write to the Cluster. When that
// write is refused, the Cluster must not wait for the object until the
// restore times out: refused for good (403), the Cluster's own check finds
// it cannot be written and fails at once; refused for a while (503 beyond
// the client's retries), the object tells it in a later round.
TEST_F(RestoreE2ETest, AFailureReachesItsClusterOrTheClusterFails) {
  auto source = cbp::testing::SampleCluster::StartSampleOnly();
  ASSERT_NE(source, nullptr);
  const std::vector<BackedUpItem> items = BackUp(*source, "source");
  // d1 as the plugin writes it, in the version the server prefers, and as
  // the restore created it.
  const std::string d1Paths[] = {"/apis/cluster.x-k8s.io/v1beta2/namespaces/ns2-restored/clusters/d1",
                                 "/apis/cluster.x-k8s.io/v1beta1/namespaces/ns2-restored/clusters/d1"};
  const std::string controlPlane =
      "/apis/controlplane.cluster.x-k8s.io/v1beta1/namespaces/ns2-restored/kubeadmcontrolplanes/d1-control-plane";
  const struct Case {
    std::string name;
    int status;       // what every PATCH of d1 answers, for `times` of them (0: all)
    int times;
    std::string want; // in d1's error
  } cases[] = {
      {"refused for good", 403, 0, "cannot be written"},
      {"refused for a while", 503, kube::kMaxRetries + 2, "no patching here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = cbp::testing::SampleCluster::StartEmpty(true, std::chrono::milliseconds(200));
    ASSERT_NE(target, nullptr);
    fake::Fault refused;
    refused.status = 403;
    refused.method = "PATCH";
    refused.message = "kubeadmcontrolplanes is forbidden: no patching here";
    target->server->SetFault(controlPlane, refused);
    fake::Fault cluster;
    cluster.status = c.status;
    cluster.method = "PATCH";
    cluster.times = c.times;
    cluster.retryAfterSeconds = 0;
    cluster.message = "clusters is forbidden: no writes to d1";
    for (const std::string& d1 : d1Paths) target->server->SetFault(d1, cluster);

    const RestoreReport report =
        Restore(items, *target, RestoreRecord({{"ns2", "ns2-restored"}}), std::chrono::seconds(30));
    const testhost::OperationOutcome* outcome = nullptr;
    for (const auto& op : report.operations) {
      if (op.item.resource == "clusters" && op.item.name == "d1") outcome = &op;
    }
    ASSERT_NE(outcome, nullptr);
    EXPECT_TRUE(outcome->failed) << outcome->error;
    EXPECT_FALSE(outcome->timedOut);
    EXPECT_NE(outcome->error.find(c.want), std::string::npos) << outcome->error;
    if (c.status == 403) {
      EXPECT_NE(outcome->error.find("no writes to d1"), std::string::npos) << outcome->error;
      EXPECT_LE(outcome->progressCalls, 2);
    }
  }
}

}  // namespace
}  // namespace cbp::e2e

