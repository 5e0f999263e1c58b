// The real plugin binary, launched by the test host, against a real
// kube-apiserver (test/real/run-control-plane starts it and runs this test)
// with Cluster API's own definitions and the sample management cluster
// loaded, beside the same backups against the fake API server: the
// identifiers must agree, apart from the differences listed here, each with
// the reason the real server gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "fixtures/sample_cluster_expected.h"
#include "kube/client_config.h"
#include "real/sample_loader.h"
#include "support/build_paths.h"
#include "support/reply_ids.h"
#include "support/sample_cluster.h"
#include "test_host/kube_rest.h"
#include "test_host/plugin_process.h"

namespace cbp::real {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Id;

const std::string kName = "quarrow.io/cluster-backup-plugin";
constexpr auto kDefinitionsLimit = std::chrono::seconds(120);
// The garbage collector learns new resources at its discovery sync (every
// 30 s) and then works through what it found.
constexpr auto kCollectorLimit = std::chrono::seconds(180);

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : value;
}

std::string PluginBinary() {
  const std::string other = Env("CBP_PLUGIN_BINARY");
  return other.empty() ? cbp::paths::Executable("cluster-backup-plugin") : other;
}

// The real server with the sample loaded, made once for the whole suite.
struct RealServer {
  kube::ClientConfig config;
  std::unique_ptr<testhost::KubeRest> rest;
  std::string kubeconfig;
  LoadReport report;
  std::vector<LoadedObject> orphans;  // what the garbage collector is to delete
  std::vector<std::string> notCollected, vanished;
};

// Waits until the garbage collector has deleted every orphan, then notes
// the orphans still there and any other loaded object that is gone.
Status AwaitCollector(RealServer& server) {
  server.orphans = OrphansOf(server.report);
  std::set<std::string> orphanPaths;
  for (const auto& o : server.orphans) orphanPaths.insert(o.path);
  const auto deadline = std::chrono::steady_clock::now() + kCollectorLimit;
  std::set<std::string> waiting = orphanPaths;
  while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
    for (auto it = waiting.begin(); it != waiting.end();) {
      auto reply = server.rest->Get(*it);
      if (!reply) return Fail(reply.error());
      it = reply->status == 404 ? waiting.erase(it) : std::next(it);
    }
    if (!waiting.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  for (const auto& o : server.orphans) {
    if (waiting.contains(o.path)) server.notCollected.push_back(o.name);
  }
  for (const auto& o : server.report.objects) {
    if (orphanPaths.contains(o.path)) continue;
    auto reply = server.rest->Get(o.path);
    if (!reply) return Fail(reply.error());
    if (reply->status != 200) server.vanished.push_back(o.name);
  }
  return {};
}

// Fails with one line naming what is missing.
Result<std::unique_ptr<RealServer>> Prepare() {
  auto server = std::make_unique<RealServer>();
  server->kubeconfig = Env("CBP_REAL_KUBECONFIG");
  const std::string capiDefinitions = Env("CBP_CLUSTER_API_CRDS");
  const std::string webhookUrl = Env("CBP_CONVERSION_WEBHOOK_URL"), webhookCa = Env("CBP_CONVERSION_WEBHOOK_CA");
  if (server->kubeconfig.empty() || capiDefinitions.empty() || webhookUrl.empty() || webhookCa.empty()) {
    return Fail(Errorf("CBP_REAL_KUBECONFIG, CBP_CLUSTER_API_CRDS and CBP_CONVERSION_WEBHOOK_URL/_CA are not set: "
                       "run this test through test/real/run-control-plane (make test-real)"));
  }
  kube::LoadOptions options;
  options.ExplicitPath = server->kubeconfig;
  auto config = kube::LoadClientConfig(options);
  if (!config) return Fail(Wrapf(config.error(), "loading %s", server->kubeconfig));
  server->config = *config;
  server->rest = std::make_unique<testhost::KubeRest>(
      testhost::ServerAddress{config->Host, config->CaData, config->BearerToken});

  const std::vector<std::string> capiFiles = YamlFilesIn(capiDefinitions);
  if (capiFiles.empty()) return Fail(Errorf("no definitions in %s", capiDefinitions));
  auto definitions = ReadObjectFiles(capiFiles);
  if (!definitions) return Fail(definitions.error());
  std::ifstream caFile(webhookCa);
  std::stringstream caBundle;
  caBundle << caFile.rdbuf();
  if (!caFile || caBundle.str().empty()) return Fail(Errorf("cannot read %s", webhookCa));
  AsClusterApiInstallsThem(*definitions, webhookUrl, caBundle.str());
  auto ours = ReadObjectFiles(YamlFilesIn(cbp::paths::Source("test/real/crds")));
  if (!ours) return Fail(ours.error());
  definitions->insert(definitions->end(), ours->begin(), ours->end());
  if (Status s = InstallDefinitions(*server->rest, *definitions, kDefinitionsLimit); !s) return Fail(s.error());

  auto objects = ReadObjectFiles(YamlFilesIn(cbp::paths::Source("test/fixtures/sample-cluster/objects")));
  if (!objects) return Fail(objects.error());
  auto report = LoadObjects(*server->rest, *objects);
  if (!report) return Fail(report.error());
  server->report = std::move(*report);
  std::cout << "loading the sample into the real server: " << DescribeReport(server->report) << std::flush;
  if (Status s = AwaitCollector(*server); !s) return Fail(s.error());
  for (const auto& o : server->orphans) std::cout << "  deleted by the garbage collector: " << o.name << "\n";
  return server;
}

class RealApiServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto prepared = Prepare();
    if (prepared) {
      server_ = std::move(*prepared).release();
    } else {
      error_ = new std::string(prepared.error().Text());
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete error_;
    error_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(error_, nullptr) << *error_;
    ASSERT_NE(server_, nullptr);
  }

  static RealServer* server_;
  static std::string* error_;
};
RealServer* RealApiServerTest::server_ = nullptr;
std::string* RealApiServerTest::error_ = nullptr;

std::unique_ptr<testhost::PluginProcess> Launch(const std::string& kubeconfig, const std::string& socketDir) {
  testhost::LaunchOptions o;
  o.pluginPath = PluginBinary();
  o.socketDir = socketDir;
  o.env = {{"KUBECONFIG", kubeconfig}};
  auto plugin = testhost::PluginProcess::Launch(std::move(o));
  EXPECT_TRUE(plugin.has_value()) << plugin.error().Text();
  return plugin ? std::move(*plugin) : nullptr;
}

std::string Describe(const std::multiset<Id>& ids) {
  std::string out;
  for (const auto& [group, resource, ns, name] : ids) {
    out += "  " + (group.empty() ? resource : resource + "." + group) + " " + (ns.empty() ? "" : ns + "/") + name + "\n";
  }
  return out;
}

// Why a backup against the real server differs from the same backup against
// the fake one: the sample's objects that exist on purpose with owners that
// do not resolve are deleted by the real garbage collector (the fake server
// has none).
constexpr const char* kCollected =
    "deleted by the real garbage collector: no owner its references name exists with that name and UID";

// What the real server refuses of the sample, and why (a part of its message):
// objects no definition or write can make.
const std::map<std::string, std::string> kRefusals = {
    {"ClusterReport ns1/c1", "serves no kind ClusterReport"},  // a read-only aggregated API: no definition
    {"Widget runtime-extension-system/runtime-extension-metrics", "serves no kind Widget"},  // lists gone: none
    {"ComponentStatus etcd-0", "does not allow this method"},  // the server makes these itself
    {"ComponentStatus scheduler", "does not allow this method"},
};

TEST_F(RealApiServerTest, RefusesOnlyWhatNoDefinitionServes) {
  std::map<std::string, std::string> refused;
  for (const auto& r : server_->report.refused) refused[r.object] = r.message;
  for (const auto& [object, why] : kRefusals) {
    ASSERT_TRUE(refused.contains(object)) << object << " was taken";
    EXPECT_NE(refused[object].find(why), std::string::npos) << object << ": " << refused[object];
    refused.erase(object);
  }
  EXPECT_TRUE(refused.empty()) << "refused as well: " << ::testing::PrintToString(refused);
}

// The v1beta1 objects of the sample go through Cluster API's conversion to
// the stored v1beta2 and back without losing a member of their spec: what
// differs is spelled otherwise only. A reference to a kubeadm kind comes back
// in the newest version its definition labels for the contract (v1beta2),
// and durations in Go's spelling. Every other change is to status, which a
// create does not write for kinds with a status subresource.
TEST_F(RealApiServerTest, ConvertsV1beta1WithoutLoss) {
  auto raised = [](const std::string& member, const std::string& group) {
    return member + " (sent \"" + group + "/v1beta1\", kept \"" + group + "/v1beta2\")";
  };
  auto respelled = [](const std::string& member, const std::string& sent, const std::string& kept) {
    return member + " (sent \"" + sent + "\", kept \"" + kept + "\")";
  };
  const std::string controlPlane = "controlplane.cluster.x-k8s.io", bootstrap = "bootstrap.cluster.x-k8s.io";
  const std::map<std::string, std::set<std::string>> want = {
      {"Cluster ns1/c1",
       {raised("spec.controlPlaneRef.apiVersion", controlPlane),
        respelled("spec.topology.workers.machineDeployments[0].machineHealthCheck.nodeStartupTimeout", "10m",
                  "10m0s")}},
      {"Cluster ns1/c2", {raised("spec.controlPlaneRef.apiVersion", controlPlane)}},
      {"Cluster ns1/c3", {raised("spec.controlPlaneRef.apiVersion", controlPlane)}},
      {"Cluster ns2/d1", {raised("spec.controlPlaneRef.apiVersion", controlPlane)}},
      {"Machine ns1/c1-control-plane-h5xwz", {raised("spec.bootstrap.configRef.apiVersion", bootstrap)}},
      {"Machine ns1/c1-md-0-7d9f5-x2k4p", {raised("spec.bootstrap.configRef.apiVersion", bootstrap)}},
      {"Machine ns1/c2-md-0-5b8c9-r7tqd", {raised("spec.bootstrap.configRef.apiVersion", bootstrap)}},
      {"MachineDeployment ns1/c1-md-0", {raised("spec.template.spec.bootstrap.configRef.apiVersion", bootstrap)}},
      {"MachineDeployment ns1/c2-md-0", {raised("spec.template.spec.bootstrap.configRef.apiVersion", bootstrap)}},
      {"MachineSet ns1/c1-md-0-7d9f5", {raised("spec.template.spec.bootstrap.configRef.apiVersion", bootstrap)}},
      {"MachineSet ns1/c2-md-0-5b8c9", {raised("spec.template.spec.bootstrap.configRef.apiVersion", bootstrap)}},
      {"MachineHealthCheck ns1/c1-md-0",
       {respelled("spec.nodeStartupTimeout", "10m", "10m0s"),
        respelled("spec.unhealthyConditions[0].timeout", "300s", "5m0s"),
        respelled("spec.unhealthyConditions[1].timeout", "300s", "5m0s")}},
  };
  std::map<std::string, std::set<std::string>> changed;
  for (const auto& c : server_->report.changed) {
    for (const auto& member : c.members) {
      if (member == "status" || member.starts_with("status.")) continue;
      changed[c.object].insert(member);
    }
  }
  std::erase_if(changed, [](const auto& entry) { return entry.second.empty(); });
  EXPECT_EQ(changed, want);
}

TEST_F(RealApiServerTest, GarbageCollectorDeletesExactlyTheOrphans) {
  std::set<std::string> orphans;
  for (const auto& o : server_->orphans) orphans.insert(o.name);
  const std::set<std::string> want = {
      "Secret ns1/c1-etcd",             // its owner's UID is stale
      "ConfigMap ns1/c1-addon-values",  // its owner's name (c1-renamed) is not c1's
  };
  EXPECT_EQ(orphans, want);
  EXPECT_TRUE(server_->notCollected.empty()) << ::testing::PrintToString(server_->notCollected);
  EXPECT_TRUE(server_->vanished.empty()) << ::testing::PrintToString(server_->vanished);
}

using Ids = std::multiset<Id>;

TEST_F(RealApiServerTest, BackupsGiveTheFakeServersIdentifiers) {
  auto fakeServer = cbp::testing::SampleCluster::StartSampleOnly();
  ASSERT_NE(fakeServer, nullptr);
  const std::string fakeKubeconfig = ::testing::TempDir() + "/real-fake-kubeconfig.yaml";
  ASSERT_TRUE(fakeServer->server->WriteKubeconfig(fakeKubeconfig).has_value());
  const std::string socketDir = ::testing::TempDir() + "/real-sockets";
  fs::create_directories(socketDir);
  auto onFake = Launch(fakeKubeconfig, socketDir);
  auto onReal = Launch(server_->kubeconfig, socketDir);
  ASSERT_NE(onFake, nullptr);
  ASSERT_NE(onReal, nullptr);
  testhost::KubeRest& rest = *server_->rest;

  const Id addonValues{"", "configmaps", "ns1", "c1-addon-values"};
  const Id etcdSecret{"", "secrets", "ns1", "c1-etcd"};

  struct Case {
    std::string ns, cluster, backupNamespace;
    // What only the fake server's backup names, each with its reason; the
    // real server's names nothing the fake server's does not.
    std::vector<std::pair<Id, const char*>> onlyFake;
  } cases[] = {
      {"ns1", "c1", "quarrow", {{addonValues, kCollected}}},
      {"ns1", "c1", "quarrow-capq", {{addonValues, kCollected}}},
      {"ns1", "c2", "quarrow", {}},
      {"ns1", "c3", "quarrow", {}},
      {"ns1", "c1", "quarrow-everything", {{addonValues, kCollected}, {etcdSecret, kCollected}}},
      {"tenant-e", "e1", "quarrow", {}},
      {"tenant-e", "e1", "quarrow-everything", {}},
  };
  for (const auto& c : cases) {
    for (const std::string version : {"v1beta2", "v1beta1"}) {
      const std::string what = c.ns + "/" + c.cluster + " in " + version + " from " + c.backupNamespace;
      auto item = rest.Get(testhost::ResourcePath("cluster.x-k8s.io", version, c.ns, "clusters", c.cluster));
      ASSERT_TRUE(item.has_value()) << item.error().Text();
      ASSERT_EQ(item->status, 200) << what << ": " << item->body.dump();
      const std::string backup = cbp::testing::Backup(c.backupNamespace).dump();
      auto real = onReal->Execute(kName, item->body.dump(), backup);
      ASSERT_TRUE(real.has_value()) << what << ": " << real.error().error_message();
      auto fake = onFake->Execute(kName, fakeServer->Cluster(c.ns, c.cluster, version).dump(), backup);
      ASSERT_TRUE(fake.has_value()) << what << ": " << fake.error().error_message();
      const Ids realIds = cbp::testing::Ids(*real), fakeIds = cbp::testing::Ids(*fake);
      Ids onlyReal, onlyFake, wantOnlyFake;
      std::set_difference(realIds.begin(), realIds.end(), fakeIds.begin(), fakeIds.end(),
                          std::inserter(onlyReal, onlyReal.end()));
      std::set_difference(fakeIds.begin(), fakeIds.end(), realIds.begin(), realIds.end(),
                          std::inserter(onlyFake, onlyFake.end()));
      std::string reasons;
      for (const auto& [id, why] : c.onlyFake) {
        wantOnlyFake.insert(id);
        reasons += "  " + std::get<1>(id) + " " + std::get<3>(id) + ": " + why + "\n";
      }
      EXPECT_TRUE(onlyReal.empty()) << what << "\nonly from the real server:\n" << Describe(onlyReal);
      EXPECT_EQ(onlyFake, wantOnlyFake) << what << "\nonly from the fake server:\n" << Describe(onlyFake)
                                        << "expected, for these reasons:\n" << reasons;
      EXPECT_FALSE(realIds.empty()) << what;
    }
  }
  EXPECT_TRUE(onReal->Shutdown().ok());
  EXPECT_TRUE(onFake->Shutdown().ok());
  EXPECT_EQ(onReal->Wait(10000), 0);
  EXPECT_EQ(onFake->Wait(10000), 0);
}

}  // namespace
}  // namespace cbp::real
