// One plugin process under load: many Execute calls at once over several
// connections, for the three sample clusters and both backup approaches,
// against the fake API server. Every reply must be the expected list, the
// process must survive, its memory must stay flat after a warm-up round and
// its threads must go back to their idle number.
//
// CBP_LOAD_CALLS sets the number of calls after the warm-up (default 300);
// `make check-load` runs many more.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "fixtures/sample_cluster_expected.h"
#include "support/reply_ids.h"
#include "support/sample_cluster.h"
#include "test_host/plugin_process.h"
#include "test_host/process_stats.h"
#include "util/format.h"
#include "support/build_paths.h"

namespace cbp::e2e {
namespace {

namespace fs = std::filesystem;
using testhost::LaunchOptions;
using testhost::PluginClient;
using testhost::PluginProcess;

const std::string kName = "quarrow.io/cluster-backup-plugin";
constexpr int kDefaultCalls = 300;
constexpr int kHostThreads = 24;
constexpr int kChannels = 4;
// gRPC's own executor, event-engine and timer pools (threads
// "default-executo", "event_engine", "grpc_global_tim") grow under load and
// give workers back lazily, a few more or less at rest depending on recent
// history (a second timer thread stayed 30 s after a loaded run). Anything
// the plugin starts per call or per connection exceeds this slack many
// times over.
constexpr long kThreadSlack = 5;

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer keeps freed memory in quarantine and grows shadow
// memory as it goes, so the resident size says nothing about leaks; its
// leak checker reports them when the plugin exits instead.
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif

// The allocator's arenas (one per concurrently allocating thread, up to a
// limit) reach their working size only after some seconds of this
// concurrency; measured from earlier on, that growth would pass for a leak.
constexpr int kWarmUpCalls = kMeasureMemory ? 2000 : 4 * kHostThreads;

using testing::Id;
using testing::Ids;

int CallsFromEnvironment() {
  const char* text = std::getenv("CBP_LOAD_CALLS");
  if (text == nullptr || *text == '\0') return kDefaultCalls;
  const int n = std::atoi(text);
  return n > 0 ? n : kDefaultCalls;
}

// VmRSS (KiB) and Threads of a process.
struct ProcessStatus {
  long rssKiB = -1;
  long threads = -1;
};

ProcessStatus ReadStatus(pid_t pid) {
  const std::optional<testhost::ProcessStats> stats = testhost::ReadProcessStats(pid);
  if (!stats) return {};
  return {stats->rssKiB, stats->threads};
}

// The names of the plugin's threads with their numbers, e.g. "grpcpp_sync_ser x2".
std::string ThreadNames(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    ++names[name];
  }
  std::string out;
  for (const auto& [name, n] : names) out += Sprintf("%s%s x%d", out.empty() ? "" : ", ", name, n);
  return out;
}

// Polls until the plugin has at most `threads` threads, or 30 s pass; the
// last status read.
ProcessStatus WaitForThreads(pid_t pid, long threads) {
  ProcessStatus s = ReadStatus(pid);
  for (int k = 0; k < 300 && s.threads > threads; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s = ReadStatus(pid);
  }
  return s;
}

struct Scenario {
  const char* cluster;
  const char* backupNamespace;
  const std::vector<fixtures::ExpectedId>* want;
};

const Scenario kScenarios[] = {
    {fixtures::kC1Name, fixtures::kBackupNamespaceDefault, &fixtures::kC1Selective},
    {fixtures::kC2Name, fixtures::kBackupNamespaceDefault, &fixtures::kC2Selective},
    {fixtures::kC3Name, fixtures::kBackupNamespaceDefault, &fixtures::kC3Selective},
    {fixtures::kC1Name, fixtures::kBackupNamespaceCapqCustom, &fixtures::kC1SelectiveCapqCustom},
    {fixtures::kC1Name, fixtures::kBackupNamespaceEverything, &fixtures::kNs1BackupEverything},
    {fixtures::kC2Name, fixtures::kBackupNamespaceEverything, &fixtures::kNs1BackupEverything},
    {fixtures::kC3Name, fixtures::kBackupNamespaceEverything, &fixtures::kNs1BackupEverything},
};

// Runs `calls` Execute calls from kHostThreads threads, call k being
// variant k % items.size() (each scenario without and with a Backup UID)
// on client k % clients.size(); counts the
// failures and keeps the first few texts.
class LoadRun {
 public:
  LoadRun(std::vector<std::unique_ptr<PluginClient>>& clients, const std::vector<std::string>& items,
          const std::vector<std::string>& backups, const std::vector<std::multiset<Id>>& wants)
      : clients_(clients), items_(items), backups_(backups), wants_(wants) {}

  void Run(int calls) {
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kHostThreads; ++t) {
      threads.emplace_back([&] {
        for (int k = next++; k < calls; k = next++) Call(k);
      });
    }
    for (auto& t : threads) t.join();
  }

  int Failures() const { return failures_.load(); }
  std::string FirstFailures() const {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_;
  }

 private:
  void Call(int k) {
    // Call k makes scenario s, with a Backup UID on every other round.
    const int variant = k % static_cast<int>(items_.size());
    const int s = variant / 2;
    auto reply = clients_[k % clients_.size()]->Execute(kName, items_[variant], backups_[variant]);
    std::string failure;
    if (!reply) {
      failure = Sprintf("call %d (%s from %s): %s", k, kScenarios[s].cluster, kScenarios[s].backupNamespace,
                        reply.error().error_message());
    } else if (Ids(*reply) != wants_[variant]) {
      failure = Sprintf("call %d (%s from %s): %d identifiers, not the expected %d", k, kScenarios[s].cluster,
                        kScenarios[s].backupNamespace, reply->additionalitems_size(),
                        static_cast<int>(wants_[variant].size()));
    }
    if (failure.empty()) return;
    if (failures_++ < 5) {
      std::lock_guard<std::mutex> lock(mu_);
      texts_ += failure + "\n";
    }
  }

  std::vector<std::unique_ptr<PluginClient>>& clients_;
  const std::vector<std::string>& items_;
  const std::vector<std::string>& backups_;
  const std::vector<std::multiset<Id>>& wants_;
  std::atomic<int> failures_{0};
  mutable std::mutex mu_;
  std::string texts_;
};

TEST(LoadTest, ManyConcurrentCallsOnOnePluginProcess) {
  const int calls = CallsFromEnvironment();
  auto env = cbp::testing::SampleCluster::Start();
  ASSERT_NE(env, nullptr);
  const std::string kubeconfig = ::testing::TempDir() + "/load-kubeconfig.yaml";
  ASSERT_TRUE(env->server->WriteKubeconfig(kubeconfig).has_value());
  const std::string socketDir = ::testing::TempDir() + "/load-sockets";
  fs::create_directories(socketDir);

  std::vector<std::string> items, backups;
  std::vector<std::multiset<Id>> wants;
  // Each scenario twice: a Backup record without a UID (every call lists
  // on its own) and one with (the calls of that backup share one listing).
  for (const Scenario& s : kScenarios) {
    for (const bool shared : {false, true}) {
      nlohmann::json backup = cbp::testing::Backup(s.backupNamespace);
      if (shared) backup["metadata"]["uid"] = std::string("uid-load-") + s.backupNamespace;
      items.push_back(env->Cluster(fixtures::kClusterNamespace, s.cluster).dump());
      backups.push_back(backup.dump());
      wants.push_back(Ids(*s.want));
    }
  }

  LaunchOptions o;
  o.pluginPath = cbp::paths::Executable("cluster-backup-plugin");
  o.socketDir = socketDir;
  o.env = {{"KUBECONFIG", kubeconfig}};
  auto launched = PluginProcess::Launch(std::move(o));
  ASSERT_TRUE(launched.has_value()) << launched.error().Text();
  PluginProcess& plugin = **launched;
  const pid_t pid = plugin.Pid();

  // Several connections, each shared by many host threads. Sanitizer
  // builds are slow and the machine is small: no tight deadline per call.
  // The plugin serves each connection on a thread of its own, so its thread
  // count is taken before they are opened as well.
  ASSERT_TRUE(plugin.HealthCheck("").has_value());
  const ProcessStatus beforeConnections = ReadStatus(pid);
  std::vector<std::unique_ptr<PluginClient>> clients;
  for (int c = 0; c < kChannels; ++c) {
    clients.push_back(std::make_unique<PluginClient>(plugin.Channel()));
    clients.back()->SetCallTimeout(std::chrono::minutes(5));
  }
  LoadRun run(clients, items, backups, wants);

  // The idle thread count: after one call on each connection, so that
  // whatever starts with the first call is running.
  run.Run(kChannels);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const ProcessStatus idle = ReadStatus(pid);
  ASSERT_GT(idle.threads, 0);
  const std::string idleNames = ThreadNames(pid);

  // Warm-up: thread pools, allocator arenas and caches reach the sizes that
  // this concurrency needs.
  run.Run(kWarmUpCalls);
  const ProcessStatus warm = WaitForThreads(pid, idle.threads + kThreadSlack);

  env->server->ResetCounters();
  const auto start = std::chrono::steady_clock::now();
  run.Run(calls);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const ProcessStatus end = WaitForThreads(pid, idle.threads + kThreadSlack);

  EXPECT_EQ(run.Failures(), 0) << run.FirstFailures();
  ::testing::Test::RecordProperty("calls", calls);
  ::testing::Test::RecordProperty("seconds", std::to_string(seconds));
  std::printf("%d calls (%ld API requests) in %.1f s from %d host threads on %d connections; plugin "
              "threads idle %ld, after warm-up %ld, at the end %ld; VmRSS after warm-up %ld KiB, at the end "
              "%ld KiB\n",
              calls, env->server->TotalRequests(), seconds, kHostThreads, kChannels, idle.threads, warm.threads,
              end.threads, warm.rssKiB, end.rssKiB);

  // Still the same, healthy process.
  EXPECT_EQ(plugin.Signal(0), 0);
  EXPECT_TRUE(plugin.HealthCheck("plugin").has_value());
  // Threads started for the load end when it is over.
  EXPECT_LE(end.threads, idle.threads + kThreadSlack) << "idle: " << idleNames << "\nnow: " << ThreadNames(pid);
  // Memory stays flat after warm-up. What the allocator keeps after a
  // round of calls varies with how the concurrent calls interleaved: after
  // the same warm-up the resident size was between 33 and 37 MiB from run
  // to run, and under load it levels off near 40 MiB whether the run has
  // 5000 or 40000 calls. The bound, 10% + 6 MiB (about 9 MiB), stays above
  // that noise; a leak of 2 KiB per call exceeds it within 5000 calls
  // (`make check-load`), one of 32 KiB per call within the default 300.
  // The sanitizer build's leak checker finds smaller ones.
  if (kMeasureMemory) {
    ASSERT_GT(warm.rssKiB, 0);
    const long bound = warm.rssKiB / 10 + 6 * 1024;
    EXPECT_LE(end.rssKiB - warm.rssKiB, bound)
        << "VmRSS grew from " << warm.rssKiB << " KiB to " << end.rssKiB << " KiB";
  }

  // The connections' threads end with them.
  clients.clear();
  EXPECT_LE(WaitForThreads(pid, beforeConnections.threads + kThreadSlack).threads,
            beforeConnections.threads + kThreadSlack)
      << ThreadNames(pid);
  EXPECT_TRUE(plugin.Shutdown().ok());
  // Non-zero also when the leak checker of a sanitizer build found a leak.
  const int exitStatus = plugin.Wait(60000);
  const std::string stderrText = plugin.StderrText();
  EXPECT_EQ(exitStatus, 0) << stderrText.substr(stderrText.size() - std::min<std::size_t>(stderrText.size(), 4000));
}

}  // namespace
}  // namespace cbp::e2e
