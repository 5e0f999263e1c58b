// The generated management namespace: the same shape always gives the same
// objects, and the real plugin, run on it through the test host, returns
// for each cluster exactly the tree the generator says it made.
#include "bench/namespace_generator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <tuple>

#include "kube/api_client.h"
#include "plugin/core/resource_rules.h"
#include "plugin/framework/handshake.h"
#include "support/build_paths.h"
#include "test_host/plugin_process.h"

namespace cbp::bench {
namespace {

using Key = std::tuple<std::string, std::string, std::string, std::string>;

std::vector<fake::ResourceType> SampleTable() {
  auto options = fake::FakeApiServer::LoadConfig(cbp::paths::Source("test/fixtures/sample-cluster/config.yaml"));
  EXPECT_TRUE(options) << options.error().Text();
  return options ? options->resources : std::vector<fake::ResourceType>{};
}

TEST(NamespaceGeneratorTest, SameShapeSameObjects) {
  const auto table = SampleTable();
  NamespaceShape shape;
  shape.clusters = 8;
  auto a = GenerateNamespace(shape, table);
  auto b = GenerateNamespace(shape, table);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->documents, b->documents);
  EXPECT_EQ(a->clusterNames, b->clusterNames);
  EXPECT_EQ(ExpectedSelectiveBackup(shape, 3), ExpectedSelectiveBackup(shape, 3));

  shape.seed += 1;
  auto c = GenerateNamespace(shape, table);
  ASSERT_TRUE(c);
  EXPECT_NE(a->documents, c->documents);
}

TEST(NamespaceGeneratorTest, FailsWithoutTheKindsItNeeds) {
  auto table = SampleTable();
  std::erase_if(table, [](const fake::ResourceType& t) { return t.kind == "QelvarVM"; });
  auto generated = GenerateNamespace(NamespaceShape{.clusters = 1}, table);
  ASSERT_FALSE(generated);
  EXPECT_NE(generated.error().Text().find("QelvarVM"), std::string::npos)
      << generated.error().Text();
}

// Every cluster of a small namespace, through the real plugin binary. The
// clusters differ (with and without a class, an IP pool, an identity, an
// addon set), so the check covers each way into a backup.
TEST(NamespaceGeneratorTest, PluginReturnsEachClustersTree) {
  NamespaceShape shape;
  shape.clusters = 30;
  auto generated = GenerateNamespace(shape, SampleTable());
  ASSERT_TRUE(generated) << generated.error().Text();
  fake::ServerOptions options;
  options.resources = generated->resources;
  options.objectDocuments = generated->documents;
  auto server = fake::FakeApiServer::Start(std::move(options));
  ASSERT_TRUE(server) << server.error().Text();

  const std::string dir = ::testing::TempDir() + "/namespace-generator-test";
  std::filesystem::create_directories(dir);
  const std::string kubeconfig = dir + "/kubeconfig";
  ASSERT_TRUE((*server)->WriteKubeconfig(kubeconfig));
  kube::ClientConfig config;
  config.Host = (*server)->URL();
  auto api = kube::ApiClient::New(config);
  ASSERT_TRUE(api) << api.error().Text();

  testhost::LaunchOptions launch;
  launch.pluginPath = cbp::paths::Executable("cluster-backup-plugin");
  launch.socketDir = dir;
  launch.env = {{"KUBECONFIG", kubeconfig}};
  auto plugin = testhost::PluginProcess::Launch(launch);
  ASSERT_TRUE(plugin) << plugin.error().Text();

  std::set<std::string> kindsSeen, kindsMissed;
  for (int index = 0; index < shape.clusters; ++index) {
    const std::string& name = generated->clusterNames[index];
    auto cluster = (*api)->Get({"cluster.x-k8s.io", "v1beta1", "clusters"}, shape.ns, name);
    ASSERT_TRUE(cluster) << cluster.error().Text();
    std::set<Key> want;
    std::set<std::string> kinds;
    for (const ObjectRef& ref : ExpectedSelectiveBackup(shape, index)) {
      want.emplace(ref.group, core::KindToResource(ref.group, "", ref.kind).Resource, ref.ns,
                   ref.name);
      kinds.insert(ref.kind);
    }
    // A call that lists afresh (a Backup record without a UID shares
    // nothing), and a call of one backup of every Cluster, served from the
    // listing its first call made.
    for (const char* backup : {R"({"metadata":{"namespace":"quarrow"}})",
                               R"({"metadata":{"namespace":"quarrow","uid":"generated-backup-1"}})"}) {
      auto reply = (*plugin)->Execute(kPluginName, cluster->dump(), backup);
      ASSERT_TRUE(reply) << reply.error().error_message();
      std::set<Key> got;
      for (const auto& id : reply->additionalitems()) {
        got.emplace(id.group(), id.resource(), id.namespace_(), id.name());
      }
      EXPECT_EQ(got, want) << "cluster " << name << ", backup " << backup;
    }
    for (const char* kind :
         {"ClusterClass", "InClusterIPPool", "QelvarClusterIdentity", "ClusterResourceSet"}) {
      (kinds.contains(kind) ? kindsSeen : kindsMissed).insert(kind);
    }
  }
  // Each optional part is in some backups and missing from others.
  EXPECT_EQ(kindsSeen.size(), 4u);
  EXPECT_EQ(kindsMissed.size(), 4u) << ::testing::PrintToString(kindsMissed);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cbp::bench
