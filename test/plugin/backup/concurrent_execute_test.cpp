// Sixteen Execute calls at once on a freshly made registry: the action is
// created once and every call returns the same complete list, whether the
// calls list each for itself or share one backup's reads. Built with
// ThreadSanitizer too; the fake API server runs as a separate process so
// that only our own code runs in this one.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <thread>

#include "BackupItemAction.grpc.pb.h"
#include "fixtures/sample_cluster_expected.h"
#include "itemblockaction/v1/ItemBlockAction.grpc.pb.h"
#include "kube/api_client.h"
#include "kube/client_config.h"
#include "plugin/backup/backup_cluster_action.h"
#include "plugin/backup/item_block_cluster_action.h"
#include "plugin/framework/grpc_services.h"
#include "support/build_paths.h"
#include "support/captured_fd.h"

namespace cbp::backup {
namespace {

constexpr int kCalls = 16;

// The fake API server as a child process, with a kubeconfig reaching it.
class ServerProcess {
 public:
  ServerProcess(const std::string& binary, const std::string& config, const std::string& kubeconfig) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {binary.c_str(), "--config", config.c_str(), "--kubeconfig-out",
                          kubeconfig.c_str(), nullptr};
    if (::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    listening_ = line.starts_with("listening ");
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Listening() const { return listening_; }

 private:
  pid_t pid_ = -1;
  bool listening_ = false;
};

// The plugin's Execute service with a fresh registry, against a fake API
// server process loaded with the sample management cluster.
class ConcurrentExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string kubeconfig = ::testing::TempDir() + "/concurrent-kubeconfig.yaml";
    server_ = std::make_unique<ServerProcess>(
        cbp::paths::Executable("fake-apiserver"),
        cbp::paths::Source("test/fixtures/sample-cluster/config.yaml"), kubeconfig);
    ASSERT_TRUE(server_->Listening());
    ::setenv("KUBECONFIG", kubeconfig.c_str(), 1);
    auto mux = std::make_shared<ServerMux>("BackupItemAction", NewPluginLogger());
    auto blocks = std::make_shared<ServerMux>("ItemBlockAction", NewPluginLogger());
    auto shared = std::make_shared<SharedBackupAction>();
    mux->Register(kPluginName, [shared](const FieldLogger& logger) { return BackupHandlerOf(*shared, logger); });
    blocks->Register(kPluginName, [shared](const FieldLogger& logger) { return ItemBlockHandlerOf(*shared, logger); });
    service_ = NewGrpcService(PluginEntry{"BackupItemAction", mux, nullptr});
    blockService_ = NewGrpcService(PluginEntry{"ItemBlockAction", blocks, nullptr});
  }

  // Runs kCalls Execute calls at once, call k backing up items[k % size]
  // with `backup`; returns each call's identifier count, or its error.
  // With `blocksToo`, the odd calls ask the item block action instead.
  std::vector<std::string> ExecuteAtOnce(const std::vector<std::string>& items,
                                         const std::string& backup,
                                         const std::vector<std::size_t>& want, bool blocksToo = false) {
    auto& actions = static_cast<generated::BackupItemAction::Service&>(*service_);
    auto& blockActions = static_cast<v1::ItemBlockAction::Service&>(*blockService_);
    std::barrier start(kCalls);
    std::vector<std::string> outcomes(kCalls);
    std::vector<std::thread> threads;
    for (int k = 0; k < kCalls; ++k) {
      threads.emplace_back([&, k] {
        generated::ExecuteRequest req;
        req.set_plugin(kPluginName);
        req.set_item(items[k % items.size()]);
        req.set_backup(backup);
        generated::ExecuteResponse resp;
        v1::ItemBlockActionGetRelatedItemsRequest blockReq;
        blockReq.set_plugin(kPluginName);
        blockReq.set_item(req.item());
        blockReq.set_backup(backup);
        v1::ItemBlockActionGetRelatedItemsResponse blockResp;
        grpc::ServerContext ctx;
        const bool block = blocksToo && k % 2 == 1;
        start.arrive_and_wait();
        const grpc::Status status =
            block ? blockActions.GetRelatedItems(&ctx, &blockReq, &blockResp) : actions.Execute(&ctx, &req, &resp);
        const std::size_t expected = want[k % want.size()];
        const int got = block ? blockResp.relateditems_size() : resp.additionalitems_size();
        if (!status.ok()) {
          outcomes[k] = status.error_message();
        } else if (static_cast<std::size_t>(got) != expected) {
          outcomes[k] = "identifiers: " + std::to_string(got) + ", want " + std::to_string(expected);
        }
      });
    }
    for (auto& t : threads) t.join();
    return outcomes;
  }

  // The Clusters c1, c2 and c3 as the server stores them; fewer when a
  // read fails (the test then fails).
  std::vector<std::string> ClustersOfNs1() {
    std::vector<std::string> items;
    Result<kube::ClientConfig> config = kube::LoadClientConfig();
    EXPECT_TRUE(config.has_value()) << config.error().Text();
    if (!config) return items;
    auto client = kube::ApiClient::New(*config);
    EXPECT_TRUE(client.has_value()) << client.error().Text();
    if (!client) return items;
    for (const std::string name : {"c1", "c2", "c3"}) {
      auto cluster = (*client)->Get({"cluster.x-k8s.io", "v1beta1", "clusters"}, "ns1", name);
      EXPECT_TRUE(cluster.has_value()) << cluster.error().Text();
      if (cluster) items.push_back(cluster->dump());
    }
    return items;
  }

  cbp::testing::CapturedFd quiet_{2};
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Service> blockService_;
};

TEST_F(ConcurrentExecuteTest, SixteenCallsOnAFreshPlugin) {
  // Every call backs up c1; the item is the Cluster as stored by the server.
  const std::string item = R"({"apiVersion":"cluster.x-k8s.io/v1beta1","kind":"Cluster",)"
                           R"("metadata":{"name":"c1","namespace":"ns1","uid":"uid-c1"},)"
                           R"("spec":{"topology":{"class":"cc1","version":"v1.31.0"}}})";
  const std::vector<std::string> outcomes =
      ExecuteAtOnce({item}, R"({"metadata":{"namespace":"quarrow"}})", {fixtures::kC1Selective.size()});
  for (int k = 0; k < kCalls; ++k) EXPECT_EQ(outcomes[k], "") << "call " << k;
}

// Sixteen calls of one backup at once, over the three Clusters of ns1: they
// share one listing and the whole-object reads of the backup (the VMs of
// ns1 are listed once the calls' single reads outnumber the list's pages),
// and each call still returns its own Cluster's objects.
TEST_F(ConcurrentExecuteTest, SixteenCallsOfOneBackup) {
  const std::vector<std::string> items = ClustersOfNs1();
  ASSERT_EQ(items.size(), 3u);
  const std::vector<std::string> outcomes = ExecuteAtOnce(
      items, R"({"metadata":{"namespace":"quarrow","uid":"uid-backup-at-once"}})",
      {fixtures::kC1Selective.size(), fixtures::kC2Selective.size(), fixtures::kC3Selective.size()});
  for (int k = 0; k < kCalls; ++k) EXPECT_EQ(outcomes[k], "") << "call " << k;
}

// The host's item block workers ask for the Clusters' blocks while other
// workers run Execute: both share the backup's listing, and each call
// returns its own Cluster's objects.
TEST_F(ConcurrentExecuteTest, ItemBlocksAndExecuteOfOneBackupAtOnce) {
  const std::vector<std::string> items = ClustersOfNs1();
  ASSERT_EQ(items.size(), 3u);
  const std::vector<std::string> outcomes = ExecuteAtOnce(
      items, R"({"metadata":{"namespace":"quarrow","uid":"uid-blocks-at-once"}})",
      {fixtures::kC1Selective.size(), fixtures::kC2Selective.size(), fixtures::kC3Selective.size()},
      /*blocksToo=*/true);
  for (int k = 0; k < kCalls; ++k) EXPECT_EQ(outcomes[k], "") << "call " << k;
}

}  // namespace
}  // namespace cbp::backup
