// Sixteen Execute calls at once on a freshly made registry: the action is
// created once and every call returns the same complete list. Built with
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

TEST(ConcurrentExecuteTest, SixteenCallsOnAFreshPlugin) {
  const std::string kubeconfig = ::testing::TempDir() + "/concurrent-kubeconfig.yaml";
  ServerProcess server(cbp::paths::Executable("fake-apiserver"), cbp::paths::Source("test/fixtures/sample-cluster/config.yaml"),
                       kubeconfig);
  ASSERT_TRUE(server.Listening());
  ::setenv("KUBECONFIG", kubeconfig.c_str(), 1);

  cbp::testing::CapturedFd quiet(2);
  auto mux = std::make_shared<ServerMux>("BackupItemAction", NewPluginLogger());
  mux->Register(kPluginName, InitializeBackupClusterAction);
  auto service = NewGrpcService(PluginEntry{"BackupItemAction", mux, nullptr});
  auto& actions = static_cast<generated::BackupItemAction::Service&>(*service);

  // Every call backs up c1; the item is the Cluster as stored by the server.
  const std::string item = R"({"apiVersion":"cluster.x-k8s.io/v1beta1","kind":"Cluster",)"
                           R"("metadata":{"name":"c1","namespace":"ns1","uid":"uid-c1"},)"
                           R"("spec":{"topology":{"class":"cc1","version":"v1.31.0"}}})";
  std::barrier start(kCalls);
  std::vector<int> counts(kCalls, -1);
  std::vector<std::string> errors(kCalls);
  std::vector<std::thread> threads;
  for (int k = 0; k < kCalls; ++k) {
    threads.emplace_back([&, k] {
      generated::ExecuteRequest req;
      req.set_plugin(kPluginName);
      req.set_item(item);
      req.set_backup(R"({"metadata":{"namespace":"quarrow"}})");
      generated::ExecuteResponse resp;
      grpc::ServerContext ctx;
      start.arrive_and_wait();
      const grpc::Status status = actions.Execute(&ctx, &req, &resp);
      if (status.ok()) {
        counts[k] = resp.additionalitems_size();
      } else {
        errors[k] = status.error_message();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int k = 0; k < kCalls; ++k) {
    EXPECT_EQ(errors[k], "") << "call " << k;
    EXPECT_EQ(counts[k], static_cast<int>(fixtures::kC1Selective.size())) << "call " << k;
  }
}

}  // namespace
}  // namespace cbp::action
