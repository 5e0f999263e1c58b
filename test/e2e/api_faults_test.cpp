// The real plugin against an API server that fails: error statuses in the
// middle of paging, connections reset or cut short, a slow answer, refused
// and expiring credentials. Each failure must fail the one Execute with an
// error naming what failed (never a partial list), and the same plugin
// process must serve the next call in full.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "fixtures/sample_cluster_expected.h"
#include "support/reply_ids.h"
#include "support/sample_cluster.h"
#include "test_host/plugin_process.h"
#include "test_host/process_stats.h"
#include "test_host/status_details.h"
#include "support/build_paths.h"

namespace cbp::e2e {
namespace {

namespace fs = std::filesystem;
using fake::Disconnect;
using fake::Fault;
using testhost::LaunchOptions;
using testhost::PluginProcess;

const std::string kName = "quarrow.io/cluster-backup-plugin";
// ConfigMaps added to ns1 so that its ConfigMap list takes two pages (the
// plugin lists 100 at a time). Nothing selects them for c1's selective
// backup, so kC1Selective stays the expected answer.
constexpr int kFillerConfigMaps = 150;
constexpr const char* kPagedList = "/api/v1/namespaces/ns1/configmaps";
// Bodies from this size on are sent compressed, so that a page of the
// filler takes the plugin's inflating path (a real server's 128 KiB would
// leave every answer here uncompressed).
constexpr std::size_t kGzipMinBytes = 4096;

using testing::Id;
using testing::Ids;

std::string FillerFile() {
  const std::string path = ::testing::TempDir() + "/api-faults-filler.yaml";
  std::ofstream out(path);
  for (int k = 0; k < kFillerConfigMaps; ++k) {
    out << "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: filler-" << k
        << ", namespace: ns1}\ndata: {note: a value long enough that the list is sent compressed}\n";
  }
  return path;
}

// The sample cluster (with the filler) over HTTPS, requests authenticated
// by `token`.
std::unique_ptr<fake::FakeApiServer> StartTlsServer(const std::string& token) {
  auto options = fake::FakeApiServer::LoadConfig(cbp::testing::SourcePath(fixtures::kSampleClusterConfig));
  EXPECT_TRUE(options.has_value()) << options.error().Text();
  if (!options) return nullptr;
  options->objectFiles.push_back(cbp::testing::SourcePath("test/plugin/backup/testdata/error_cases.yaml"));
  options->objectFiles.push_back(FillerFile());
  options->tls = true;
  options->bearerToken = token;
  auto server = fake::FakeApiServer::Start(std::move(*options));
  EXPECT_TRUE(server.has_value()) << server.error().Text();
  return server ? std::move(*server) : nullptr;
}

class ApiFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = cbp::testing::SampleCluster::Start({FillerFile()}, kGzipMinBytes);
    ASSERT_NE(env_, nullptr);
    kubeconfig_ = ::testing::TempDir() + "/api-faults-kubeconfig.yaml";
    ASSERT_TRUE(env_->server->WriteKubeconfig(kubeconfig_).has_value());
    socketDir_ = ::testing::TempDir() + "/api-faults-sockets";
    fs::create_directories(socketDir_);
    c1_ = env_->Cluster("ns1", "c1").dump();
  }

  std::unique_ptr<PluginProcess> Launch(const std::string& kubeconfig) {
    LaunchOptions o;
    o.pluginPath = cbp::paths::Executable("cluster-backup-plugin");
    o.socketDir = socketDir_;
    o.env = {{"KUBECONFIG", kubeconfig}};
    auto plugin = PluginProcess::Launch(std::move(o));
    EXPECT_TRUE(plugin.has_value()) << plugin.error().Text();
    if (!plugin) return nullptr;
    // Generous: sanitizer builds are slow.
    (*plugin)->Client().SetCallTimeout(std::chrono::seconds(120));
    return std::move(*plugin);
  }

  testhost::RpcResult<generated::ExecuteResponse> ExecuteC1(PluginProcess& plugin) {
    return plugin.Execute(kName, c1_, cbp::testing::Backup(fixtures::kBackupNamespaceDefault).dump());
  }

  // The call succeeds with exactly c1's selective list.
  void ExpectFullList(PluginProcess& plugin, const std::string& context) {
    auto reply = ExecuteC1(plugin);
    ASSERT_TRUE(reply.has_value()) << context << ": " << reply.error().error_message();
    EXPECT_EQ(Ids(*reply), Ids(fixtures::kC1Selective)) << context;
  }

  std::unique_ptr<cbp::testing::SampleCluster> env_;
  std::string kubeconfig_, socketDir_, c1_;
};

// What the host sees for each failure. Transport failures (no complete
// answer) read `Get "URL": cause` inside the plugin's error, where URL is
// the failing request's; the cause's wording belongs to the HTTP client
// and is checked only for `cause`, a fragment (case-insensitive) that any
// wording keeps. Error statuses carry the server's Status message.
struct FaultCase {
  std::string name;
  std::string path;
  Fault fault;
  std::string query;          // of the failing request, as the plugin sends it
  std::string cause;          // transport failures: fragment of the cause; "" for any
  std::string statusMessage;  // error statuses: the Status message the error ends with
  long requests = -1;         // requests of `path` the failed call made; -1: not checked
  std::string contains{};     // failures of our own making: a fragment of the whole text
};

const std::string kForbiddenQelvarClusters =
    R"(qelvarclusters.infrastructure.cluster.x-k8s.io is forbidden: User "system:serviceaccount:default:backup-reader" )"
    R"(cannot list resource "qelvarclusters" in API group "infrastructure.cluster.x-k8s.io" in the namespace "ns1")";

const FaultCase kFaultCases[] = {
    // The first page passes, the second answers 500.
    {"500 on the second page", kPagedList, Fault{.status = 500, .afterRequests = 1}, "", "",
     "Internal error occurred: unable to read from storage", 2},
    {"403 on one resource", "/apis/infrastructure.cluster.x-k8s.io/v1beta1/namespaces/ns1/qelvarclusters",
     Fault{.status = 403}, "", "", kForbiddenQelvarClusters, 1},
    {"500 on a discovery document", "/apis/apps/v1", Fault{.status = 500}, "", "",
     "Internal error occurred: unable to read from storage", -1},
    {"reset instead of a list", "/apis/cluster.x-k8s.io/v1beta2/namespaces/ns1/machinedeployments",
     Fault{.disconnect = Disconnect::kReset}, "?limit=100", "reset", ""},
    {"reset instead of a get", "/apis/infrastructure.cluster.x-k8s.io/v1beta1/qelvarclusteridentities/qelvar-identity",
     Fault{.disconnect = Disconnect::kReset}, "", "reset", ""},
    {"reset after part of the headers", "/api/v1/namespaces/ns1/secrets",
     Fault{.disconnect = Disconnect::kResetInHeaders}, "?limit=100", "reset", ""},
    // Large enough to be sent gzip-compressed to a client that takes it.
    {"truncated large body", kPagedList, Fault{.disconnect = Disconnect::kTruncateBody}, "?limit=100", "", ""},
    {"truncated small body", "/apis/cluster.x-k8s.io/v1beta2/namespaces/ns1/clusters",
     Fault{.disconnect = Disconnect::kTruncateBody}, "?limit=100", "", ""},
    {"truncated chunked body", "/api/v1/namespaces/ns1/services",
     Fault{.disconnect = Disconnect::kTruncateChunked}, "?limit=100", "", ""},
    {"truncated discovery document", "/apis", Fault{.disconnect = Disconnect::kTruncateBody}, "", "", ""},
    // A broken or hostile server: each fails the call clearly, in bounded
    // time and memory, and the next call is whole.
    {"a declared length of a petabyte", kPagedList, Fault{.disconnect = Disconnect::kHugeLength},
     "?limit=100", "larger than the 134217728 bytes allowed", ""},
    {"a gzip body that inflates to 200 MiB", kPagedList, Fault{.disconnect = Disconnect::kGzipBomb},
     "?limit=100", "inflates to more than 134217728 bytes", ""},
    {"the same continue token forever", kPagedList, Fault{.repeatFirstPage = true}, "", "", "", 2,
     "the server handed out the continue token"},
    // Every continue token expired (410 Gone): the list is read again from
    // the start once, and its second expiry fails the call with the
    // server's message.
    {"a continue token expired again after the restart", kPagedList, Fault{.expireContinue = true}, "", "",
     "", 4,
     "listing again from the start after the server expired its continue token: The provided continue "
     "parameter is too old"},
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(ApiFaultsTest, EachFailureFailsOneCallAndTheNextIsServedInFull) {
  auto plugin = Launch(kubeconfig_);
  ASSERT_NE(plugin, nullptr);
  const pid_t pid = plugin->Pid();
  ExpectFullList(*plugin, "before any fault");
  for (const FaultCase& c : kFaultCases) {
    env_->server->ResetCounters();
    env_->server->SetFault(c.path, c.fault);
    auto reply = ExecuteC1(*plugin);
    env_->server->SetFault(c.path, Fault{});
    ASSERT_FALSE(reply.has_value()) << c.name << ": a success with " << reply->additionalitems_size() << " items";
    const grpc::Status& status = reply.error();
    const std::string& message = status.error_message();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << c.name << ": " << message;
    if (!c.contains.empty()) {
      EXPECT_NE(message.find(c.contains), std::string::npos) << c.name << ": " << message;
    } else if (c.statusMessage.empty()) {
      const std::string request = "Get \"" + env_->server->URL() + c.path + c.query + "\": ";
      const auto at = message.find(request);
      ASSERT_NE(at, std::string::npos) << c.name << ": " << message;
      const std::string cause = message.substr(at + request.size());
      EXPECT_FALSE(cause.empty()) << c.name;
      EXPECT_NE(Lower(cause).find(c.cause), std::string::npos) << c.name << ": " << message;
    } else {
      EXPECT_TRUE(message.ends_with(": " + c.statusMessage)) << c.name << ": " << message;
    }
    auto stacks = testhost::StackDetails(status);
    ASSERT_TRUE(stacks.has_value()) << c.name;
    EXPECT_EQ(stacks->size(), 1u) << c.name;
    if (c.requests >= 0) {
      EXPECT_EQ(env_->server->RequestCount(c.path), c.requests) << c.name;
    }
    ExpectFullList(*plugin, "after " + c.name);
  }
  EXPECT_EQ(plugin->Pid(), pid);
  EXPECT_TRUE(plugin->HealthCheck("plugin").has_value());
  EXPECT_TRUE(plugin->Shutdown().ok());
  EXPECT_EQ(plugin->Wait(30000), 0);
}

// A continue token the server expired once (etcd compacted past its
// revision in the middle of the list) costs one more reading of that list
// from the start, and the call succeeds in full: the first reading's page
// counts nothing twice.
TEST_F(ApiFaultsTest, ExpiredContinueTokenListsAgainFromTheStartOnce) {
  auto plugin = Launch(kubeconfig_);
  ASSERT_NE(plugin, nullptr);
  env_->server->ResetCounters();
  ExpectFullList(*plugin, "before any fault");
  const long pages = env_->server->RequestCount(kPagedList);
  ASSERT_EQ(pages, 2);  // the filler takes the list past one page
  env_->server->ResetCounters();
  env_->server->SetFault(kPagedList, Fault{.expireContinue = true, .times = 1});
  ExpectFullList(*plugin, "after one expired continue token");
  env_->server->SetFault(kPagedList, Fault{});
  // The first page, the expired second, then the whole list again.
  EXPECT_EQ(env_->server->RequestCount(kPagedList), 1 + 1 + pages);
}

// A server that asks to come back later is asked again, as the standard
// client does: the call succeeds in full.
TEST_F(ApiFaultsTest, TooManyRequestsIsRetriedAfterTheWaitAsked) {
  auto plugin = Launch(kubeconfig_);
  ASSERT_NE(plugin, nullptr);
  env_->server->ResetCounters();
  env_->server->SetFault(kPagedList, Fault{.status = 429, .times = 2, .retryAfterSeconds = 1});
  const auto start = std::chrono::steady_clock::now();
  ExpectFullList(*plugin, "after two answers 429");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_GE(env_->server->RequestCount(kPagedList), 3);
  env_->server->SetFault(kPagedList, Fault{});
}

// The host gives up at its deadline while the plugin still waits for a slow
// answer; the plugin then serves the next call at once.
TEST_F(ApiFaultsTest, SlowAnswerEndsTheCallAtTheHostsDeadline) {
  constexpr auto kDeadline = std::chrono::milliseconds(1000);
  constexpr auto kLatency = std::chrono::milliseconds(3000);
  const std::string slow = "/apis/cluster.x-k8s.io/v1beta2/namespaces/ns1/machinedeployments";
  auto plugin = Launch(kubeconfig_);
  ASSERT_NE(plugin, nullptr);
  env_->server->SetFault(slow, Fault{.latencyMs = static_cast<int>(kLatency.count())});
  plugin->Client().SetCallTimeout(kDeadline);
  const auto start = std::chrono::steady_clock::now();
  auto reply = ExecuteC1(*plugin);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  plugin->Client().SetCallTimeout(std::chrono::seconds(120));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << reply.error().error_message();
  // At the deadline, well before the slow answer could have come.
  EXPECT_LT(elapsed, kLatency - std::chrono::milliseconds(500));
  // No waiting for the abandoned call's answer: the next call runs now.
  env_->server->SetFault(slow, Fault{});
  ExpectFullList(*plugin, "after the deadline");
  EXPECT_TRUE(plugin->HealthCheck("plugin").has_value());
  // Neither does the teardown wait for it: stopping the server ends the
  // latency, so the abandoned call ends and the plugin shuts down.
  env_->server->Stop();
}

// The server stops accepting the configured token (expired or revoked):
// calls fail as unauthorized until it is accepted again.
TEST_F(ApiFaultsTest, RefusedTokenFailsCallsUntilItIsAcceptedAgain) {
  auto server = StartTlsServer("token-1");
  ASSERT_NE(server, nullptr);
  const std::string kubeconfig = ::testing::TempDir() + "/api-faults-token-kubeconfig.yaml";
  ASSERT_TRUE(server->WriteKubeconfig(kubeconfig).has_value());
  auto plugin = Launch(kubeconfig);
  ASSERT_NE(plugin, nullptr);
  ExpectFullList(*plugin, "with the token accepted");
  server->SetBearerToken("token-2");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto reply = ExecuteC1(*plugin);
    ASSERT_FALSE(reply.has_value()) << "attempt " << attempt;
    EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_TRUE(reply.error().error_message().ends_with(": Unauthorized")) << reply.error().error_message();
  }
  server->SetBearerToken("token-1");
  ExpectFullList(*plugin, "with the token accepted again");
}

// A credential plugin's token expires between two calls: the second call
// runs the credential command again and is served with the new token (the
// server refuses the old one by then, so reusing it would fail the call).
TEST_F(ApiFaultsTest, ExpiredExecCredentialIsFetchedAgain) {
  auto server = StartTlsServer("exec-token-1");
  ASSERT_NE(server, nullptr);
  const std::string dir = ::testing::TempDir() + "/api-faults-exec";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir + "/token") << "exec-token-1";
  std::ofstream(dir + "/ca.pem") << server->CaPem();
  // Counts its runs and hands out the token in force, valid for 2 s.
  const std::string script = dir + "/credential.sh";
  std::ofstream(script) << "#!/bin/sh\n"
                           "set -e\n"
                           "cd '" << dir << "'\n"
                           "runs=$(cat runs 2>/dev/null || echo 0)\n"
                           "echo $((runs + 1)) > runs\n"
                           "expiry=$(date -u +%s)\n"
                           "expiry=$((expiry + 2))\n"
                           "echo $expiry > expiry\n"
                           "printf '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
                           "\"status\":{\"token\":\"%s\",\"expirationTimestamp\":\"%s\"}}\\n' "
                           "\"$(cat token)\" \"$(date -u -d @$expiry +%Y-%m-%dT%H:%M:%SZ)\"\n";
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  const std::string kubeconfig = dir + "/kubeconfig.yaml";
  std::ofstream(kubeconfig) << "apiVersion: v1\nkind: Config\n"
                               "clusters:\n- name: fake\n  cluster:\n    server: " << server->URL()
                            << "\n    certificate-authority: " << dir << "/ca.pem\n"
                               "users:\n- name: exec\n  user:\n    exec:\n"
                               "      apiVersion: client.authentication.k8s.io/v1\n"
                               "      command: " << script << "\n"
                               "      interactiveMode: Never\n"
                               "contexts:\n- name: fake\n  context: {cluster: fake, user: exec}\n"
                               "current-context: fake\n";
  auto readNumber = [&](const char* name) {
    long n = 0;
    std::ifstream(dir + "/" + name) >> n;
    return n;
  };

  auto plugin = Launch(kubeconfig);
  ASSERT_NE(plugin, nullptr);
  ExpectFullList(*plugin, "first call");
  const long runsAfterFirst = readNumber("runs");
  EXPECT_GE(runsAfterFirst, 1);

  // Past the expiry of the credential handed out last.
  const auto expiry = std::chrono::system_clock::time_point(std::chrono::seconds(readNumber("expiry")));
  std::this_thread::sleep_until(expiry + std::chrono::milliseconds(1100));
  server->SetBearerToken("exec-token-2");
  std::ofstream(dir + "/token") << "exec-token-2";

  ExpectFullList(*plugin, "call after the expiry");
  EXPECT_GT(readNumber("runs"), runsAfterFirst);
}

// A peer that accepts connections and then stalls: it never answers at all
// (so a TLS handshake never ends), or sends the head of an answer and part
// of its body and then nothing more. It notes each connection the plugin
// closes.
class StalledPeer {
 public:
  enum Mode { kSilent, kHalfAnswer };

  explicit StalledPeer(Mode mode) : mode_(mode) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "stalled peer: cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StalledPeer() {
    stopping_ = true;
    thread_.join();
    for (const Peer& p : peers_) close(p.fd);
    close(listener_);
  }

  int Port() const { return port_; }
  int Accepted() const { return accepted_; }
  int ClosedByPlugin() const { return closed_; }

 private:
  struct Peer {
    int fd;
    std::string received{};
    bool answered = false, closed = false;
  };

  void Serve() {
    while (!stopping_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const Peer& p : peers_) fds.push_back({p.fd, static_cast<short>(p.closed ? 0 : POLLIN), 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          peers_.push_back(Peer{fd});
          ++accepted_;
        }
      }
      for (std::size_t k = 1; k < fds.size(); ++k) {
        if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        Peer& p = peers_[k - 1];
        char buf[4096];
        const ssize_t n = read(p.fd, buf, sizeof buf);
        if (n <= 0) {
          p.closed = true;
          ++closed_;
          continue;
        }
        p.received.append(buf, static_cast<std::size_t>(n));
        if (mode_ == kHalfAnswer && !p.answered && p.received.find("\r\n\r\n") != std::string::npos) {
          const std::string half = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"kind\":";
          (void)!write(p.fd, half.data(), half.size());
          p.answered = true;
        }
      }
    }
  }

  const Mode mode_;
  int listener_ = -1, port_ = 0;
  std::vector<Peer> peers_;  // the serving thread's only
  std::atomic<int> accepted_{0}, closed_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Threads of the RPC library's call pool (the threads that run calls) that
// wait on a socket: in poll(2) (a connection being made) or in a read or
// write of a socket.
long HandlersWaitingOnASocket(pid_t pid) {
  long count = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name, channel;
    std::getline(std::ifstream(task.path() / "comm"), name);
    std::getline(std::ifstream(task.path() / "wchan"), channel);
    const bool onSocket = channel.starts_with("poll_schedule_timeout") || channel.starts_with("do_sys_poll") ||
                          channel.starts_with("do_poll") || channel.starts_with("wait_woken") ||
                          channel.starts_with("sk_wait_data") || channel.starts_with("sk_stream_wait");
    if (name.starts_with("grpcpp_sync_ser") && onSocket) ++count;
  }
  return count;
}

long Threads(pid_t pid) {
  const auto stats = testhost::ReadProcessStats(pid);
  return stats ? stats->threads : -1;
}

// Calls Execute for `item` and gives up on it (as a host whose deadline
// passed) once `reached` holds or 60 s went by: the cancellation is timed
// from the plugin's arrival at the server, not from the start of the call,
// so a slow machine cannot make it come before the plugin connected.
grpc::Status ExecuteCancelledOnceReached(PluginProcess& plugin, const std::string& item,
                                         const std::function<bool()>& reached) {
  auto stub = generated::BackupItemAction::NewStub(plugin.Client().Channel());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  generated::ExecuteRequest request;
  request.set_plugin(kName);
  request.set_item(item);
  request.set_backup(cbp::testing::Backup(fixtures::kBackupNamespaceDefault).dump());
  generated::ExecuteResponse reply;
  grpc::Status status;
  std::atomic<bool> done = false;
  std::thread call([&] {
    status = stub->Execute(&context, request, &reply);
    done = true;
  });
  for (int wait = 0; wait < 6000 && !done && !reached(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  context.TryCancel();
  call.join();
  return status;
}

// The host gives up on calls whose API server stalls: in the TLS handshake,
// or halfway through an answer. Each cancellation reaches the wait: the
// plugin closes the connection at once (long before its own 10 s handshake
// and 30 s read limits) and keeps no thread for the call.
TEST_F(ApiFaultsTest, CancelledCallsToAStalledServerLeaveNothingBehind) {
  constexpr int kCalls = 16;
  const struct {
    const char* name;
    StalledPeer::Mode mode;
    const char* scheme;
  } cases[] = {{"a TLS handshake that never ends", StalledPeer::kSilent, "https"},
               {"half an answer, then silence", StalledPeer::kHalfAnswer, "http"}};
  for (const auto& c : cases) {
    StalledPeer peer(c.mode);
    const std::string kubeconfig = ::testing::TempDir() + "/api-faults-stalled-kubeconfig.yaml";
    std::ofstream(kubeconfig) << "apiVersion: v1\nkind: Config\n"
                                 "clusters:\n- name: stalled\n  cluster:\n    server: " << c.scheme
                              << "://127.0.0.1:" << peer.Port() << "\n    insecure-skip-tls-verify: true\n"
                                 "users:\n- name: u\n  user: {token: t}\n"
                                 "contexts:\n- name: stalled\n  context: {cluster: stalled, user: u}\n"
                                 "current-context: stalled\n";
    auto plugin = Launch(kubeconfig);
    ASSERT_NE(plugin, nullptr) << c.name;
    long baseline = -1;
    for (int k = 0; k < kCalls; ++k) {
      // Each call stalls on a connection of its own, its thread waiting on
      // its socket (which shows the count below sees a waiting call).
      long waitingWhileStalled = 0;
      const grpc::Status status = ExecuteCancelledOnceReached(*plugin, c1_, [&] {
        if (peer.Accepted() < k + 1) return false;
        waitingWhileStalled = HandlersWaitingOnASocket(plugin->Pid());
        return waitingWhileStalled >= 1;
      });
      EXPECT_EQ(waitingWhileStalled, 1) << c.name;
      EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED) << c.name << ": " << status.error_message();
      EXPECT_GE(peer.Accepted(), k + 1) << c.name;
      // The plugin drops the stalled connection soon after the host gives up.
      for (int wait = 0; wait < 50 && peer.ClosedByPlugin() < peer.Accepted(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_EQ(peer.ClosedByPlugin(), peer.Accepted()) << c.name << ", call " << k;
      if (k == 0) baseline = Threads(plugin->Pid());
    }
    // No call's thread is left waiting on the stalled server: a thread of
    // the RPC library's call pool parked on a socket would be one (its idle
    // threads wait elsewhere). How many threads the pool keeps varies with
    // the machine's load, so the total is not counted.
    long waiting = HandlersWaitingOnASocket(plugin->Pid());
    for (int wait = 0; wait < 100 && waiting > 0; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      waiting = HandlersWaitingOnASocket(plugin->Pid());
    }
    EXPECT_EQ(waiting, 0) << c.name << ": " << Threads(plugin->Pid()) << " threads, " << baseline
                          << " after the first call";
    EXPECT_TRUE(plugin->HealthCheck("plugin").has_value()) << c.name;
  }
}

}  // namespace
}  // namespace cbp::e2e
