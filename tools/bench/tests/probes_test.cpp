// The floor's clients and the probes the bench puts on a process: the same
// recorded requests read the same bodies in the clear and over TLS, a
// status that differs fails the pass, the pass runs in a child as it runs
// here, strace's summary is read by kind, and the HTTPS floor waits in
// blocking reads (no poll) on one connection.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "bench/process_probes.h"
#include "bench/replay.h"
#include "support/build_paths.h"

namespace cbp::bench {
namespace {

using Kind = SyscallCounts::Kind;

TEST(StraceSummaryTest, CountsCallsByNameAndKind) {
  const std::string rule =
      "------ ----------- ----------- --------- --------- ----------------\n";
  const std::string head = "% time     seconds  usecs/call     calls    errors syscall\n" + rule;
  const std::string body =
      " 40.00    0.000400           4       100           poll\n"
      " 20.00    0.000200           2        80        12 read\n"
      " 10.00    0.000100           1        20           recvfrom\n"
      " 10.00    0.000100           1        60           write\n"
      "  5.00    0.000050           5        10         3 futex\n"
      "  5.00    0.000050           5         4           mmap\n"
      "  5.00    0.000050          25         2           clone3\n"
      "  5.00    0.000050           5         7           getpid\n";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      // strace 6 gives the total its own usecs/call column; older ones did not.
      {"total with usecs/call", head + body + rule + "100.00    0.001000           3       283        15 total\n"},
      {"total without usecs/call", head + body + rule + "100.00    0.001000                   283        15 total\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto counts = ParseStraceSummary(c.text);
    ASSERT_TRUE(counts) << counts.error().Text();
    EXPECT_EQ(counts->total, 283);
    EXPECT_EQ(counts->byName.at("read"), 80);
    EXPECT_EQ(counts->Count(Kind::kPoll), 100);
    EXPECT_EQ(counts->Count(Kind::kRead), 100);  // read and recvfrom
    EXPECT_EQ(counts->Count(Kind::kWrite), 60);
    EXPECT_EQ(counts->Count(Kind::kFutex), 10);
    EXPECT_EQ(counts->Count(Kind::kMemory), 4);
    EXPECT_EQ(counts->Count(Kind::kClone), 2);
    EXPECT_EQ(counts->Count(Kind::kOther), 7);
  }
  // A summary cut short (strace killed before it wrote the total) is no count.
  EXPECT_FALSE(ParseStraceSummary(head + body));
  EXPECT_FALSE(ParseStraceSummary(""));
}

fake::ServerOptions Options(bool tls) {
  auto options = fake::FakeApiServer::LoadConfig(
      cbp::paths::Source("tools/fake_apiserver/testdata/config.yaml"));
  EXPECT_TRUE(options) << options.error().Text();
  options->gzipMinBytes = 64;  // so that the list answers come compressed
  options->tls = tls;
  if (tls) options->bearerToken = "floor-token";
  return std::move(*options);
}

// What the plugin sent: two lists (gzip asked for), discovery without
// gzip, a read that finds nothing; the write is not replayed.
std::vector<fake::RecordedRequest> Recorded() {
  return {
      {"GET", "/api/v1/namespaces/ns1/configmaps?limit=2", "application/json", "gzip", 200},
      {"GET", "/api/v1/configmaps?limit=500", "application/json", "gzip", 200},
      {"GET", "/api", "application/json", "", 200},
      {"GET", "/api/v1/namespaces/ns1/configmaps/no-such-map", "application/json", "gzip", 404},
      {"POST", "/api/v1/namespaces/ns1/configmaps", "application/json", "", 201},
  };
}

class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto plain = fake::FakeApiServer::Start(Options(false));
    auto tls = fake::FakeApiServer::Start(Options(true));
    ASSERT_TRUE(plain && tls);
    plain_ = std::move(*plain);
    tls_ = std::move(*tls);
  }
  Replayer TlsReplayer(const std::string& token = "floor-token") const {
    return Replayer(tls_->URL(), Recorded(), ReplayTls{tls_->CaPem(), token});
  }
  std::unique_ptr<fake::FakeApiServer> plain_, tls_;
};

TEST_F(ReplayTest, ReadsTheSameBodiesInTheClearAndOverTls) {
  auto plain = Replayer(plain_->URL(), Recorded()).Run();
  ASSERT_TRUE(plain) << plain.error().Text();
  const fake::TlsCounters before = tls_->TlsCounts();
  auto tls = TlsReplayer().Run();
  ASSERT_TRUE(tls) << tls.error().Text();
  EXPECT_EQ(tls->requests, 4);
  EXPECT_EQ(tls->requests, plain->requests);
  EXPECT_GT(tls->compressedBodies, 0);
  EXPECT_EQ(tls->compressedBodies, plain->compressedBodies);
  EXPECT_EQ(tls->bodyBytes, plain->bodyBytes);
  EXPECT_EQ(tls->wireBodyBytes, plain->wireBodyBytes);
  EXPECT_GT(tls->bodyBytes, tls->wireBodyBytes);  // inflated
  EXPECT_EQ(tls->connections, 1);
  const fake::TlsCounters counted = tls_->TlsCounts() - before;
  EXPECT_EQ(counted.handshakes, 1);
  EXPECT_EQ(tls_->TotalRequests(), 4);
}

TEST_F(ReplayTest, FailsWhenAStatusDiffers) {
  // Without the token every answer is 401.
  auto run = TlsReplayer("wrong-token").Run();
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().Text().find("status 401"), std::string::npos) << run.error().Text();
}

// A pass in a forked child allocates in the child. The sanitizers' own
// allocators are not made safe for that in a process with threads (the
// fake server's): a lock another thread held at the fork never comes free
// in the child, and the child hangs. Those builds leave these tests out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CBP_SKIP_FORKED_PASS() GTEST_SKIP() << "a forked child cannot allocate under a sanitizer"
#else
#define CBP_SKIP_FORKED_PASS() (void)0
#endif

TEST_F(ReplayTest, RunsInAChildAsHere) {
  CBP_SKIP_FORKED_PASS();
  Replayer replayer = TlsReplayer();
  auto here = replayer.Run();
  ASSERT_TRUE(here) << here.error().Text();
  pid_t child = 0;
  bool done = false;
  auto there = replayer.RunInChild(
      [&](pid_t pid) -> Status {
        child = pid;
        return {};
      },
      [&]() -> Status {
        done = true;
        return {};
      });
  ASSERT_TRUE(there) << there.error().Text();
  EXPECT_NE(child, getpid());
  EXPECT_TRUE(done);
  EXPECT_EQ(there->bodyBytes, here->bodyBytes);
  EXPECT_EQ(there->requests, here->requests);
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);  // reaped
  EXPECT_EQ(errno, ECHILD);

  // A failure before the pass ends the child too.
  auto refused = replayer.RunInChild([&](pid_t pid) -> Status {
    child = pid;
    return Fail(Errorf("not now"));
  }, [] { return Status{}; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "not now");
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
}

TEST_F(ReplayTest, TheHttpsFloorUnderStraceBlocksInReads) {
  CBP_SKIP_FORKED_PASS();
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/strace";
  const std::string file = ::testing::TempDir() + "/strace-floor";
  std::unique_ptr<SyscallCounter> counter;
  std::optional<SyscallCounts> counts;
  auto run = TlsReplayer().RunInChild(
      [&](pid_t pid) -> Status {
        auto c = SyscallCounter::Attach(pid, file);
        if (!c) return Fail(c.error());
        counter = std::move(*c);
        return {};
      },
      [&]() -> Status {
        auto c = counter->Detach();
        if (!c) return Fail(c.error());
        counts = *c;
        return {};
      });
  ASSERT_TRUE(run) << run.error().Text();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->Count(Kind::kPoll), 0);
  EXPECT_EQ(counts->Count(Kind::kClone), 0);
  EXPECT_GE(counts->Count(Kind::kWrite), 4);  // a request a write, the handshake's and the report
  EXPECT_GE(counts->Count(Kind::kRead), 4);
  EXPECT_GE(counts->byName.count("connect"), 1u);
}

}  // namespace
}  // namespace cbp::bench
