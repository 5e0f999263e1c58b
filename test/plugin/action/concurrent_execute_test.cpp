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
#include "kube/api_client.h"
#include "kube/client_config.h"
#include "plugin/action/backup_cluster_action.h"
#include "plugin/framework/grpc_services.h"
#include "fixtures/sample_cluster_expected.h"
#include "support/captured_fd.h"
#include "support/build_paths.h"

namespace cbp::action {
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
    mux->Register(kPluginName, InitializeBackupClusterAction);
    service_ = NewGrpcService(PluginEntry{"BackupItemAction", mux, nullptr});
  }

  // Runs kCalls Execute calls at once, call k backing up items[k % size]
  // with `backup`; returns each call's identifier count, or its error.
  std::vector<std::string> ExecuteAtOnce(const std::vector<std::string>& items,
                                         const std::string& backup,
                                         const std::vector<std::size_t>& want) {
    auto& actions = static_cast<generated::BackupItemAction::Service&>(*service_);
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
        grpc::ServerContext ctx;
        start.arrive_and_wait();
        const grpc::Status status = actions.Execute(&ctx, &req, &resp);
        const std::size_t expected = want[k % want.size()];
        if (!status.ok()) {
          outcomes[k] = status.error_message();
        } else if (static_cast<std::size_t>(resp.additionalitems_size()) != expected) {
          outcomes[k] = "identifiers: " + std::to_string(resp.additionalitems_size()) +
                        ", want " + std::to_string(expected);
        }
      });
    }
    for (auto& t : threads) t.join();
    return outcomes;
  }

  cbp::testing::CapturedFd quiet_{2};
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<grpc::Service> service_;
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
  Result<kube::ClientConfig> config = kube::LoadClientConfig();
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  auto client = kube::ApiClient::New(*config);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  std::vector<std::string> items;
  for (const std::string name : {"c1", "c2", "c3"}) {
    auto cluster = (*client)->Get({"cluster.x-k8s.io", "v1beta1", "clusters"}, "ns1", name);
    ASSERT_TRUE(cluster.has_value()) << cluster.error().Text();
    items.push_back(cluster->dump());
  }
  const std::vector<std::string> outcomes = ExecuteAtOnce(
      items, R"({"metadata":{"namespace":"quarrow","uid":"uid-backup-at-once"}})",
      {fixtures::kC1Selective.size(), fixtures::kC2Selective.size(), fixtures::kC3Selective.size()});
  for (int k = 0; k < kCalls; ++k) EXPECT_EQ(outcomes[k], "") << "call " << k;
}

}  // namespace
}  // namespace cbp::action
