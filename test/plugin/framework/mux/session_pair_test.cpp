// A server session and a client session on the two ends of a socket pair:
// streams, half-close, resets, go-away, pings and the end of a session.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

#include "mux_test_util.h"
#include "plugin/framework/mux/session.h"

namespace cbp::mux {
namespace {

using namespace testing;

class SessionPairTest : public ::testing::Test {
 protected:
  void Start(Config serverConfig = QuickConfig(), Config clientConfig = QuickConfig()) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto s = Session::Start(fds[0], Role::kServer, serverConfig, serverLog_.Func());
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    auto c = Session::Start(fds[1], Role::kClient, clientConfig, clientLog_.Func());
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    server_ = *s;
    client_ = *c;
  }

  // Opens a stream on the client and accepts it on the server (Open
  // returns once Accept has acknowledged the stream).
  void Connect(UniqueFd& clientEnd, UniqueFd& serverEnd) {
    Result<int> accepted = Fail(Errorf("not run"));
    std::thread acceptor([&] { accepted = server_->AcceptFor(5s); });
    auto opened = client_->Open();
    acceptor.join();
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    clientEnd.Reset(*opened);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().Text();
    serverEnd.Reset(*accepted);
  }

  void TearDown() override {
    if (client_) client_->Close();
    if (server_) server_->Close();
  }

  LogRecorder serverLog_, clientLog_;
  std::shared_ptr<Session> server_, client_;
};

// Sends `n` bytes that only `echo` sends back, and checks them.
void EchoThrough(int fd, std::size_t n, uint32_t seed) {
  const std::string sent = Pattern(n, seed);
  std::thread writer([&] {
    EXPECT_TRUE(WriteAll(fd, sent));
    ::shutdown(fd, SHUT_WR);
  });
  const auto echoed = ReadToEnd(fd, 20s);
  writer.join();
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->size(), sent.size());
  EXPECT_TRUE(*echoed == sent) << "stream " << seed << " bytes differ";
}

// Writes `bytes` to `fd` every few milliseconds until a write fails or
// `timeout` passes: the errno of the failed write, or 0. Once the peer's
// end of a stream is gone, writes fail with EPIPE.
int WriteErrorWithin(int fd, std::string_view bytes, std::chrono::milliseconds timeout = 3s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return errno;
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

TEST_F(SessionPairTest, ConcurrentStreamsEchoIntact) {
  Config keepAlive = QuickConfig();
  keepAlive.enableKeepAlive = true;  // pings cross the data all along
  keepAlive.keepAliveInterval = 20ms;
  Start(keepAlive, keepAlive);
  constexpr int kStreams = 8;
  std::thread acceptor([&] {
    std::vector<std::thread> echoes;
    for (int i = 0; i < kStreams; ++i) {
      auto fd = server_->AcceptFor(10s);
      ASSERT_TRUE(fd.has_value()) << fd.error().Text();
      echoes.emplace_back([fd = *fd] {
        UniqueFd owned(fd);
        char buf[32768];
        while (true) {
          const ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0) break;
          if (!WriteAll(fd, std::string_view(buf, static_cast<std::size_t>(n)))) break;
        }
      });
    }
    for (auto& t : echoes) t.join();
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.emplace_back([&, i] {
      auto fd = client_->Open();
      ASSERT_TRUE(fd.has_value()) << fd.error().Text();
      UniqueFd owned(*fd);
      // More than two windows each, so every stream waits for grants.
      EchoThrough(*fd, 600 * 1024 + static_cast<std::size_t>(i) * 777, static_cast<uint32_t>(i + 1));
    });
  }
  for (auto& t : clients) t.join();
  acceptor.join();
  EXPECT_FALSE(server_->IsClosed());
  EXPECT_FALSE(client_->IsClosed());
}

TEST_F(SessionPairTest, HalfCloseKeepsTheOtherDirectionOpen) {
  Start();
  UniqueFd c, s;
  Connect(c, s);
  ASSERT_TRUE(WriteAll(c.Get(), "request"));
  ASSERT_EQ(::shutdown(c.Get(), SHUT_WR), 0);  // FIN
  EXPECT_EQ(ReadToEnd(s.Get()), "request");    // data, then end of data
  ASSERT_TRUE(WriteAll(s.Get(), "reply after FIN"));
  s.Reset();  // FIN the other way
  EXPECT_EQ(ReadToEnd(c.Get()), "reply after FIN");
}

TEST_F(SessionPairTest, HalfClosedStreamIsResetAfterTimeout) {
  Config client = QuickConfig();
  client.halfClosedTimeout = 150ms;
  Start(QuickConfig(), client);
  UniqueFd c, s;
  Connect(c, s);
  ASSERT_EQ(::shutdown(c.Get(), SHUT_WR), 0);
  EXPECT_TRUE(SeesEof(s.Get()));
  // The server side never sends FIN: the client tears the stream down and
  // resets it, so both ends are closed for good.
  EXPECT_TRUE(SeesEof(c.Get(), 3s));
  EXPECT_EQ(WriteErrorWithin(s.Get(), "x"), EPIPE);
  EXPECT_TRUE(clientLog_.Has("debug: resetting stream"));
}

TEST_F(SessionPairTest, ClosingWithUnreadDataResetsTheStream) {
  Start();
  UniqueFd c, s;
  Connect(c, s);
  ASSERT_TRUE(WriteAll(s.Get(), Pattern(100000, 9)));
  std::this_thread::sleep_for(20ms);
  c.Reset();  // the user goes away with bytes unread
  EXPECT_EQ(WriteErrorWithin(s.Get(), "more"), EPIPE);
  EXPECT_FALSE(server_->IsClosed());  // only the stream is gone
}

TEST_F(SessionPairTest, GoAwayRefusesNewStreamsAndKeepsServing) {
  Start();
  UniqueFd c, s;
  Connect(c, s);
  server_->GoAway();
  ASSERT_TRUE(client_->Ping().has_value());  // the answer comes after the go-away
  auto refused = client_->Open();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "remote end is not accepting connections");

  // The open stream goes on.
  ASSERT_TRUE(WriteAll(c.Get(), "still here"));
  EXPECT_EQ(ReadN(s.Get(), 10), "still here");
  EXPECT_FALSE(client_->IsClosed());

  ::shutdown(c.Get(), SHUT_WR);
  EXPECT_TRUE(SeesEof(s.Get()));
  s.Reset();
  c.Reset();
  // Both ends keep the connection until one of them closes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(client_->IsClosed());
  EXPECT_FALSE(server_->IsClosed());
  server_->Close();
  EXPECT_EQ(client_->Wait().Text(), "connection closed by remote end");
}

TEST_F(SessionPairTest, PingReturnsTheRoundTrip) {
  Start();
  auto rtt = client_->Ping();
  ASSERT_TRUE(rtt.has_value()) << rtt.error().Text();
  EXPECT_GT(rtt->count(), 0);
  EXPECT_TRUE(server_->Ping().has_value());
}

TEST_F(SessionPairTest, AcceptForTimesOut) {
  Start();
  const auto start = std::chrono::steady_clock::now();
  auto fd = server_->AcceptFor(50ms);
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error().Text(), "timed out waiting for connection to be established");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_FALSE(server_->IsClosed());
}

TEST_F(SessionPairTest, CloseEndsStreamsAndThePeerSession) {
  Start();
  UniqueFd c, s;
  Connect(c, s);
  std::thread waiting([&] {
    auto fd = server_->Accept();  // blocked when the session ends
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error().Text(), "connection closed by remote end");
  });
  client_->Close();
  EXPECT_TRUE(client_->IsClosed());
  EXPECT_EQ(client_->Wait().Text(), "session shutdown");
  EXPECT_TRUE(SeesEof(c.Get()));
  EXPECT_EQ(server_->Wait().Text(), "connection closed by remote end");
  EXPECT_TRUE(SeesEof(s.Get()));
  waiting.join();
  auto opened = client_->Open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Text(), "session shutdown");
  EXPECT_TRUE(serverLog_.Has("debug: session ended"));
}

TEST(SessionLifecycleTest, CloseLeavesNoThreadsOrDescriptors) {
  const int threadsBefore = ThreadCount();
  const int fdsBefore = OpenFdCount();
  {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Config config = QuickConfig();
    config.enableKeepAlive = true;
    config.keepAliveInterval = 10ms;
    auto server = Session::Start(fds[0], Role::kServer, config);
    auto client = Session::Start(fds[1], Role::kClient, config);
    ASSERT_TRUE(server.has_value() && client.has_value());
    std::vector<UniqueFd> ends;
    for (int i = 0; i < 3; ++i) {
      Result<int> s = Fail(Errorf("not run"));
      std::thread acceptor([&] { s = (*server)->AcceptFor(5s); });
      auto c = (*client)->Open();
      acceptor.join();
      ASSERT_TRUE(c.has_value() && s.has_value());
      ends.emplace_back(*c);
      ends.emplace_back(*s);
      ASSERT_TRUE(WriteAll(*c, "abc"));
    }
    // An Open the server never accepts: Close wakes it.
    std::thread opener([&] {
      auto pending = (*client)->Open();
      ASSERT_FALSE(pending.has_value());
      EXPECT_EQ(pending.error().Text(), "session shutdown");
    });
    EXPECT_GT(ThreadCount(), threadsBefore);
    std::this_thread::sleep_for(20ms);
    (*client)->Close();
    (*server)->Close();
    opener.join();
    EXPECT_TRUE(ThreadCountSettlesAt(threadsBefore));
    for (auto& e : ends) EXPECT_TRUE(ReadToEnd(e.Get(), 5s).has_value()) << "fd " << e.Get();
  }
  EXPECT_TRUE(ThreadCountSettlesAt(threadsBefore));
  EXPECT_EQ(OpenFdCount(), fdsBefore);
}

TEST(SessionLifecycleTest, StartRejectsBadSettingsAndClosesTheSocket) {
  const struct {
    void (*edit)(Config&);
    const char* error;
  } cases[] = {
      {[](Config& c) { c.maxStreamWindow = 1000; }, "stream window 1000 is below the initial window 262144"},
      {[](Config& c) { c.acceptBacklog = -1; }, "invalid accept backlog -1"},
      {[](Config& c) { c.writeTimeout = 0ms; }, "write timeout must be positive"},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd other(fds[1]);
    Config config = QuickConfig();
    c.edit(config);
    auto s = Session::Start(fds[0], Role::kServer, config);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.error);
    EXPECT_TRUE(SeesEof(other.Get(), 1s));  // the socket was closed
  }
}

}  // namespace
}  // namespace cbp::mux
