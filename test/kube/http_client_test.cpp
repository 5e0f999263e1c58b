// The HTTP layer against servers and proxies that answer with scripted
// bytes: message framing, compression, connection reuse and retry, proxy
// tunnels, URL parsing and the failure texts.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "kube/http_client.h"
#include "kube/connection_pool.h"
#include "kube/http_connection.h"
#include "kube/url.h"
#include "test_server.h"
#include "util/base64.h"
#include "util/cancellation.h"

namespace cbp::kube {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::EndsWith;
using ::testing::StartsWith;

int Listen(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    throw std::runtime_error("cannot listen");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

int Dial(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads up to the end of a request head; "" when the peer closed first.
std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (recv(fd, &c, 1, 0) != 1) return "";
    head += c;
  }
  return head;
}

// Reads a request: its head, then as many body bytes as its Content-Length
// names. "" when the peer closed first.
std::string ReadRequest(int fd) {
  std::string request = ReadHead(fd);
  std::string lower = request;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  const auto at = lower.find("\r\ncontent-length:");
  if (request.empty() || at == std::string::npos) return request;
  std::size_t left = std::stoul(lower.substr(at + 17));
  char buf[4096];
  while (left > 0) {
    const ssize_t n = recv(fd, buf, std::min(left, sizeof buf), 0);
    if (n <= 0) return "";
    request.append(buf, static_cast<std::size_t>(n));
    left -= static_cast<std::size_t>(n);
  }
  return request;
}

void ResetAndClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// What the scripted server does with one request.
struct Reply {
  std::string bytes;
  enum { kKeep, kClose, kReset } after = kKeep;
};

// A plain-HTTP server on 127.0.0.1 that answers each request with what the
// test's script returns; it serves one connection at a time. Heads() holds
// each request as it came, its body (by Content-Length) included.
class ScriptedServer {
 public:
  using Script = std::function<Reply(const std::string& head, int connection, int request)>;
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listener_ = Listen(port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  int Connections() const { return connections_; }
  std::vector<std::string> Heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void Serve() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int connection = connections_++;
      for (int request = 0;; ++request) {
        const std::string head = ReadRequest(fd);
        if (head.empty() || stopping_) break;
        {
          std::lock_guard lock(mu_);
          heads_.push_back(head);
        }
        const Reply reply = script_(head, connection, request);
        SendAll(fd, reply.bytes);
        if (reply.after == Reply::kReset) {
          ResetAndClose(fd);
          goto next;
        }
        if (reply.after == Reply::kClose) break;
      }
      close(fd);
    next:;
    }
  }

  Script script_;
  int listener_ = -1, port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

std::string Gzip(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Hex(std::size_t n) {
  char buf[32];
  snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

std::string Answer(std::string_view headers, std::string_view body) {
  return "HTTP/1.1 200 OK\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

std::string WithLength(std::string_view body, std::string_view extra = "") {
  return Answer("Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n" + std::string(extra),
                body);
}

std::unique_ptr<HttpClient> NewClient(const ClientConfig& config) {
  auto client = HttpClient::New(config);
  if (!client) throw std::runtime_error(client.error().Text());
  return std::move(*client);
}

TEST(HttpClientTest, DecodesEveryFraming) {
  const std::string body = R"({"items":[{"metadata":{"name":"a"}}]})";
  const std::string zipped = Gzip(body);
  struct Case {
    std::string name, answer;
  } cases[] = {
      {"content length", WithLength(body)},
      {"chunked with extensions and trailers",
       Answer("Transfer-Encoding: chunked\r\n",
              "5;ext=1\r\n" + body.substr(0, 5) + "\r\n" + "1A\r\n" + body.substr(5, 26) +
                  "\r\n" + std::to_string(body.size() - 31) + "\r\n" + body.substr(31) +
                  "\r\n0\r\nX-Trailer: t\r\n\r\n")},
      {"gzip with length", WithLength(zipped, "Content-Encoding: gzip\r\n")},
      {"gzip chunked",
       Answer("Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
              Hex(zipped.size()) + "\r\n" + zipped + "\r\n0\r\n\r\n")},
      {"two gzip members", WithLength(Gzip(body.substr(0, 10)) + Gzip(body.substr(10)),
                                      "Content-Encoding: gzip\r\n")},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\n" + WithLength(body)},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const std::string&, int, int) { return Reply{c.answer}; });
    auto client = NewClient({.Host = server.URL()});
    for (int i = 0; i < 2; ++i) {  // the second request reuses the connection
      auto response = client->Get("/api/v1/pods", "application/json");
      ASSERT_TRUE(response) << c.name << ": " << response.error().Text();
      EXPECT_EQ(response->Status, 200) << c.name;
      EXPECT_EQ(response->Body, body) << c.name;
    }
    EXPECT_EQ(server.Connections(), 1) << c.name;
  }
}

TEST(HttpClientTest, AnswerDelimitedByCloseIsReadToTheEnd) {
  const std::string body(300000, 'x');
  ScriptedServer server([&](const std::string&, int, int) {
    return Reply{"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body, Reply::kClose};
  });
  auto client = NewClient({.Host = server.URL()});
  for (int i = 0; i < 2; ++i) {
    auto response = client->Get("/x", "*/*");
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->Body.size(), body.size());
    EXPECT_EQ(response->ContentType, "text/plain");
  }
  EXPECT_EQ(server.Connections(), 2);
}

TEST(HttpClientTest, BrokenAnswersFailWithTheUrlAndCause) {
  struct Case {
    std::string name;
    Reply reply;
    std::string cause;
  } cases[] = {
      {"length cut short",
       {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"items\":", Reply::kClose},
       "unexpected EOF"},
      {"chunk cut short",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", Reply::kClose},
       "unexpected EOF"},
      {"no last chunk",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", Reply::kClose},
       "unexpected EOF"},
      {"headers cut short", {"HTTP/1.1 200 OK\r\nContent-Le", Reply::kClose}, "unexpected EOF"},
      {"reset after part of the headers",
       {"HTTP/1.1 200 OK\r\nContent-Type: appl", Reply::kReset},
       "read: connection reset by peer"},
      {"reset instead of an answer", {"", Reply::kReset}, "read: connection reset by peer"},
      {"closed instead of an answer", {"", Reply::kClose}, "unexpected EOF"},
      {"not HTTP", {"SSH-2.0-x\r\n\r\n", Reply::kClose}, "malformed HTTP status line \"SSH-2.0-x\""},
      {"bad length", {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n"}, "invalid Content-Length \"1x\""},
      {"conflicting lengths",
       {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
       "invalid Content-Length \"2\""},
      {"bad chunk size",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
       "invalid chunk size"},
      {"corrupt gzip",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd"},
       "gzip: incorrect header check"},
      {"unknown encoding",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 4\r\n\r\nabcd"},
       "unsupported content encoding \"br\""},
      // Bounds: a declared size above the limit fails before any
      // allocation, and no loop runs without end.
      {"absurd length",
       {"HTTP/1.1 200 OK\r\nContent-Length: 1125899906842624\r\n\r\n"},
       "the answer's Content-Length 1125899906842624 is larger than the 134217728 bytes allowed"},
      {"absurd chunk",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4000000000000\r\nabc", Reply::kClose},
       "the answer is larger than 134217728 bytes"},
      {"endless interim answers",
       {[] {
          std::string s;
          for (int k = 0; k < 20; ++k) s += "HTTP/1.1 100 Continue\r\n\r\n";
          return s;
        }(),
        Reply::kClose},
       "too many interim answers"},
      {"endless trailers",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" +
            [] {
              std::string s;
              for (int k = 0; k < 20000; ++k) s += "X-Trailer: " + std::string(100, 't') + "\r\n";
              return s;
            }(),
        Reply::kClose},
       "the answer's trailers are too large"},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const std::string&, int, int) { return c.reply; });
    auto client = NewClient({.Host = server.URL()});
    auto response = client->Get("/api/v1/pods?limit=500", "application/json");
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(response.error().Text(), "Get \"" + server.URL() + "/api/v1/pods?limit=500\": " + c.cause)
        << c.name;
  }
}

// Answers that ask to come back later are retried as the standard client
// does: 429 always, 5xx when it says when; nothing else. The server applied
// none of them, so a write is sent again too, body and all.
TEST(HttpClientTest, RetriesWhatTheServerAsksToRetry) {
  auto answer = [](int status, const std::string& retryAfter) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\n";
    if (!retryAfter.empty()) head += "Retry-After: " + retryAfter + "\r\n";
    return Reply{head + "\r\n{}"};
  };
  struct Case {
    std::string name;
    std::vector<Reply> replies;  // the last one repeats
    long wantStatus;
    int wantRequests;
  } cases[] = {
      {"429 twice, then the answer", {answer(429, "0"), answer(429, "0"), answer(200, "")}, 200, 3},
      {"503 that says when", {answer(503, "0"), answer(200, "")}, 200, 2},
      {"503 that does not say when", {answer(503, ""), answer(200, "")}, 503, 1},
      {"500 that says when", {answer(500, "0"), answer(200, "")}, 200, 2},
      {"404 is not retried", {answer(404, "0"), answer(200, "")}, 404, 1},
      {"429 for ever", {answer(429, "0")}, 429, 1 + kMaxRetries},
  };
  for (const HttpMethod method : {HttpMethod::kGet, HttpMethod::kPatch, HttpMethod::kPost}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(MethodName(method)) + ": " + c.name);
      std::atomic<int> seen = 0;
      ScriptedServer server([&](const std::string&, int, int) {
        const int k = seen++;
        return c.replies[std::min<std::size_t>(k, c.replies.size() - 1)];
      });
      auto client = NewClient({.Host = server.URL()});
      std::optional<RequestBody> body;
      if (method != HttpMethod::kGet) body = RequestBody{"application/merge-patch+json", R"({"a":1})"};
      auto response = method == HttpMethod::kGet
                          ? client->Get("/api", "application/json")
                          : client->Send({.Method = method, .PathAndQuery = "/api", .Body = body});
      ASSERT_TRUE(response) << response.error().Text();
      EXPECT_EQ(response->Status, c.wantStatus);
      EXPECT_EQ(seen, c.wantRequests);
      for (const std::string& request : server.Heads()) {
        EXPECT_THAT(request, StartsWith(std::string(MethodName(method)) + " /api HTTP/1.1\r\n"));
        if (body) {
          EXPECT_THAT(request, EndsWith("\r\n\r\n" + body->Data));
        }
      }
    }
  }
}

// A call whose caller gave up stops waiting: for the pause before a retry,
// and for a silent server.
TEST(HttpClientTest, CancelledCallStopsWaiting) {
  const struct {
    const char* name;
    std::string answer;  // "": never answers
  } cases[] = {
      {"a wait before a retry", "HTTP/1.1 429 X\r\nRetry-After: 5\r\nContent-Length: 2\r\n\r\n{}"},
      {"a silent server", ""},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const std::string&, int, int) { return Reply{c.answer}; });
    auto client = NewClient({.Host = server.URL()});
    const auto start = std::chrono::steady_clock::now();
    CancellationScope scope(
        [start] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(200); });
    auto response = client->Get("/api", "application/json");
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(response.error().Text(), "Get \"" + server.URL() + "/api\": the call was cancelled by its caller")
        << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
  }
}

// A caller that already gave up gets no request at all: the client checks
// before it connects and before it sends on a kept-alive connection.
TEST(HttpClientTest, CancelledCallSendsNothing) {
  for (const HttpMethod method : {HttpMethod::kGet, HttpMethod::kPatch}) {
    SCOPED_TRACE(MethodName(method));
    const std::string word = method == HttpMethod::kGet ? "Get" : "Patch";
    // Nothing accepts: a connection would wait in the backlog and make the
    // listener readable.
    int port = 0;
    const int listener = Listen(port);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto client = NewClient({.Host = base});
    {
      CancellationScope cancelled([] { return true; });
      auto response = client->Send({.Method = method, .PathAndQuery = "/api"});
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().Text(), word + " \"" + base + "/api\": the call was cancelled by its caller");
    }
    pollfd pending{listener, POLLIN, 0};
    EXPECT_EQ(poll(&pending, 1, 200), 0) << "a connection was opened";
    EXPECT_EQ(client->RequestCount(), 0);
    close(listener);

    // A connection kept alive from an earlier request carries nothing more.
    ScriptedServer server([](const std::string&, int, int) { return Reply{WithLength("{}")}; });
    auto kept = NewClient({.Host = server.URL()});
    ASSERT_TRUE(kept->Get("/api", "application/json"));
    CancellationScope cancelled([] { return true; });
    auto response = kept->Send({.Method = method, .PathAndQuery = "/api"});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().Text(),
              word + " \"" + server.URL() + "/api\": the call was cancelled by its caller");
    EXPECT_EQ(server.Heads().size(), 1u);
  }
}

// A server that sends half an answer and goes silent fails the request at
// the idle timeout; one that accepts and never completes the TLS handshake,
// at the handshake timeout. (The defaults are 30 s and 10 s.)
TEST(HttpClientTest, SilentServersFailWithinTheTimeouts) {
  ScriptedServer half([](const std::string&, int, int) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"items\":"};
  });
  ClientConfig config{.Host = half.URL()};
  config.Waits.idle = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto response = NewClient(config)->Get("/api", "application/json");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Text(), "Get \"" + half.URL() + "/api\": read: i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Listening, so connections are accepted by the kernel, but nothing is
  // ever read or written.
  const int mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(mute, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(mute, reinterpret_cast<sockaddr*>(&addr), &len);
  ClientConfig tls{.Host = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), .Insecure = true};
  tls.Waits.handshake = std::chrono::milliseconds(300);
  start = std::chrono::steady_clock::now();
  response = NewClient(tls)->Get("/api", "application/json");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Text(), "Get \"" + tls.Host + "/api\": tls: handshake failed: i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::close(mute);
}

// An answer that trickles a byte at a time never trips the idle timeout,
// but one attempt of a request has a limit of its own, named in the error.
TEST(HttpClientTest, ATricklingAnswerEndsAtTheLimitOfOneRequest) {
  int port = 0;
  const int listener = Listen(port);
  std::atomic<bool> done = false;
  std::thread trickler([&] {
    const int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    char head[4096];
    (void)::recv(peer, head, sizeof head, 0);
    const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    (void)::send(peer, start.data(), start.size(), MSG_NOSIGNAL);
    for (int k = 0; k < 200 && !done; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      (void)::send(peer, "x", 1, MSG_NOSIGNAL);
    }
    ::close(peer);
  });
  ClientConfig config{.Host = "http://127.0.0.1:" + std::to_string(port)};
  config.Waits.idle = std::chrono::seconds(2);
  config.Waits.answer = std::chrono::milliseconds(300);
  auto response = NewClient(config)->Get("/api", "application/json");
  done = true;
  trickler.join();
  ::close(listener);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Text(),
            "Get \"" + config.Host + "/api\": read: no complete answer within 300ms, the limit of one request");
}

TEST(HttpClientTest, StaleKeptAliveConnectionIsRetriedOnceOnAFreshOne) {
  // The server closes each connection after its first answer without
  // saying so, as an idle timeout would.
  ScriptedServer server([](const std::string&, int, int) {
    return Reply{WithLength("{}"), Reply::kClose};
  });
  auto client = NewClient({.Host = server.URL()});
  for (int i = 0; i < 3; ++i) {
    auto response = client->Get("/api", "application/json");
    ASSERT_TRUE(response) << i << ": " << response.error().Text();
  }
  EXPECT_EQ(server.Connections(), 3);
  EXPECT_EQ(client->RequestCount(), 3);
}

// A server that closes a kept-alive connection after reading a request,
// before answering, may have applied it: only a GET goes out again.
TEST(HttpClientTest, ConnectionClosedBeforeAnsweringIsRetriedForGetOnly) {
  const struct {
    HttpMethod method;
    bool retried;
  } cases[] = {
      {HttpMethod::kGet, true},
      {HttpMethod::kPatch, false},
      {HttpMethod::kPost, false},
      {HttpMethod::kPut, false},
      {HttpMethod::kDelete, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(MethodName(c.method));
    // The first connection answers its first request and drops the second
    // unanswered; later connections answer everything.
    ScriptedServer server([](const std::string&, int connection, int request) {
      if (connection == 0 && request == 1) return Reply{"", Reply::kClose};
      return Reply{WithLength("{}")};
    });
    auto client = NewClient({.Host = server.URL()});
    ASSERT_TRUE(client->Get("/api", "application/json"));
    std::optional<RequestBody> body;
    if (c.method != HttpMethod::kGet && c.method != HttpMethod::kDelete) {
      body = RequestBody{"application/json", "{}"};
    }
    auto response = client->Send({.Method = c.method, .PathAndQuery = "/api/v1/x", .Body = body});
    if (c.retried) {
      ASSERT_TRUE(response) << response.error().Text();
      EXPECT_EQ(response->Status, 200);
      EXPECT_EQ(server.Connections(), 2);
      EXPECT_EQ(server.Heads().size(), 3u);
    } else {
      ASSERT_FALSE(response);
      const std::string word = c.method == HttpMethod::kPatch  ? "Patch"
                               : c.method == HttpMethod::kPost ? "Post"
                               : c.method == HttpMethod::kPut  ? "Put"
                                                               : "Delete";
      EXPECT_EQ(response.error().Text(), word + " \"" + server.URL() + "/api/v1/x\": unexpected EOF");
      EXPECT_EQ(server.Connections(), 1);
      EXPECT_EQ(server.Heads().size(), 2u);
      // The failed connection is not kept: the next request opens a fresh one.
      ASSERT_TRUE(client->Get("/api", "application/json"));
      EXPECT_EQ(server.Connections(), 2);
    }
  }
}

// A write is not sent on a kept-alive connection that the server already
// closed (as after an idle timeout): it goes out on a fresh one instead of
// failing, since it could not be sent again.
TEST(HttpClientTest, WriteAfterTheServerClosedAnIdleConnectionUsesAFreshOne) {
  ScriptedServer server([](const std::string&, int, int) {
    return Reply{WithLength("{}"), Reply::kClose};
  });
  auto client = NewClient({.Host = server.URL()});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client->Get("/api", "application/json"));
    // The server closes right after answering; the next request comes
    // later, as one after an idle timeout would.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto response = client->Send({.Method = HttpMethod::kPatch,
                                  .PathAndQuery = "/api/v1/x",
                                  .Body = RequestBody{"application/merge-patch+json", "{}"}});
    ASSERT_TRUE(response) << i << ": " << response.error().Text();
    EXPECT_EQ(response->Status, 200);
  }
  EXPECT_EQ(server.Connections(), 6);
  EXPECT_EQ(server.Heads().size(), 6u);
}

// A connection a client kept for the next one, which the server closed
// while it waited (as an idle timeout does), is not used: the next
// client's first request, a write that could not be sent twice, goes out
// on a fresh connection.
TEST(HttpClientTest, AKeptConnectionTheServerClosedIsNotUsed) {
  ConnectionPool::Process().Clear();
  ScriptedServer server([](const std::string&, int, int) {
    return Reply{WithLength("{}"), Reply::kClose};
  });
  const ClientConfig cfg{.Host = server.URL(), .KeepConnection = true};
  ASSERT_TRUE(NewClient(cfg)->Get("/api", "application/json"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto next = NewClient(cfg);
  auto response = next->Send({.Method = HttpMethod::kPatch,
                              .PathAndQuery = "/api/v1/x",
                              .Body = RequestBody{"application/merge-patch+json", "{}"}});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->Status, 200);
  EXPECT_EQ(next->ConnectionsOpened(), 1);
  EXPECT_EQ(server.Connections(), 2);
  ConnectionPool::Process().Clear();
}

TEST(HttpClientTest, FreshConnectionThatFailsIsNotRetried) {
  ScriptedServer server([](const std::string&, int, int) { return Reply{"", Reply::kReset}; });
  auto client = NewClient({.Host = server.URL()});
  EXPECT_FALSE(client->Get("/api", "application/json"));
  EXPECT_EQ(server.Connections(), 1);
  // Nor is a reused one that failed after part of the answer arrived.
  ScriptedServer partial([](const std::string&, int, int request) {
    return request == 0 ? Reply{WithLength("{}")}
                        : Reply{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{", Reply::kClose};
  });
  auto second = NewClient({.Host = partial.URL()});
  ASSERT_TRUE(second->Get("/api", "application/json"));
  EXPECT_FALSE(second->Get("/api", "application/json"));
  EXPECT_EQ(partial.Connections(), 1);
}


TEST(HttpClientTest, SendsTheRequestHead) {
  ScriptedServer server([](const std::string&, int, int) { return Reply{WithLength("{}")}; });
  auto client = NewClient({.Host = server.URL() + "/prefix/", .BearerToken = "tok"});
  ASSERT_TRUE(client->Get("/api/v1/pods?limit=5", "application/json"));
  const auto heads = server.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_THAT(heads[0], StartsWith("GET /prefix/api/v1/pods?limit=5 HTTP/1.1\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nAccept: application/json\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nAccept-Encoding: gzip\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nAuthorization: Bearer tok\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nUser-Agent: " + UserAgent() + "\r\n"));

  ScriptedServer basic([](const std::string&, int, int) { return Reply{WithLength("{}")}; });
  auto withUser = NewClient({.Host = "http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(basic.Port()),
                             .DisableCompression = true});
  ASSERT_TRUE(withUser->Get("/api", "application/json"));
  EXPECT_THAT(basic.Heads()[0], HasSubstr("\r\nAuthorization: Basic " + EncodeBase64("us@er:p:ss") + "\r\n"));
  EXPECT_THAT(basic.Heads()[0], Not(HasSubstr("Accept-Encoding")));
}

// Every method sends the same head as a GET (host, authentication,
// user agent), plus its body with Content-Type and Content-Length.
TEST(HttpClientTest, SendsTheRequestOfEachMethod) {
  const std::string patch = R"([{"op":"test","path":"/metadata/resourceVersion","value":"7"}])";
  const struct {
    HttpRequest request;
    std::string line;     // the request line
    std::string framing;  // Content-Type and Content-Length lines, in this order; "" for none
    std::string body;
  } cases[] = {
      {{.Method = HttpMethod::kPatch, .PathAndQuery = "/apis/g/v1/namespaces/n/ws/w",
        .Body = RequestBody{"application/json-patch+json", patch}},
       "PATCH /prefix/apis/g/v1/namespaces/n/ws/w HTTP/1.1",
       "Content-Type: application/json-patch+json\r\nContent-Length: " + std::to_string(patch.size()) + "\r\n",
       patch},
      {{.Method = HttpMethod::kPost, .PathAndQuery = "/api/v1/namespaces/n/configmaps",
        .Body = RequestBody{"application/json", "{\"kind\":\"ConfigMap\"}"}},
       "POST /prefix/api/v1/namespaces/n/configmaps HTTP/1.1",
       "Content-Type: application/json\r\nContent-Length: 20\r\n",
       "{\"kind\":\"ConfigMap\"}"},
      {{.Method = HttpMethod::kPut, .PathAndQuery = "/api/v1/x", .Body = RequestBody{"application/json", ""}},
       "PUT /prefix/api/v1/x HTTP/1.1", "Content-Type: application/json\r\nContent-Length: 0\r\n", ""},
      {{.Method = HttpMethod::kPatch, .PathAndQuery = "/api/v1/x"},
       "PATCH /prefix/api/v1/x HTTP/1.1", "Content-Length: 0\r\n", ""},
      {{.Method = HttpMethod::kDelete, .PathAndQuery = "/api/v1/x?dryRun=All"},
       "DELETE /prefix/api/v1/x?dryRun=All HTTP/1.1", "", ""},
      {{.Method = HttpMethod::kGet, .PathAndQuery = "/api/v1/x", .Accept = "application/yaml"},
       "GET /prefix/api/v1/x HTTP/1.1", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ScriptedServer server([](const std::string&, int, int) { return Reply{WithLength("{\"ok\":1}")}; });
    auto client = NewClient({.Host = server.URL() + "/prefix", .BearerToken = "tok"});
    auto response = client->Send(c.request);
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->Body, "{\"ok\":1}");
    const auto seen = server.Heads();
    ASSERT_EQ(seen.size(), 1u);
    const std::string& request = seen[0];
    const auto headEnd = request.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    const std::string head = request.substr(0, headEnd + 2);
    EXPECT_THAT(head, StartsWith(c.line + "\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nAccept: " + c.request.Accept + "\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nAuthorization: Bearer tok\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nUser-Agent: " + UserAgent() + "\r\n"));
    if (c.framing.empty()) {
      EXPECT_THAT(head, Not(HasSubstr("Content-Length")));
      EXPECT_THAT(head, Not(HasSubstr("Content-Type")));
    } else {
      EXPECT_THAT(head, HasSubstr("\r\n" + c.framing));
    }
    EXPECT_EQ(request.substr(headEnd + 4), c.body);
  }
}

// Failures name the method as the standard client does, and what would
// break the request head fails before anything is sent.
TEST(HttpClientTest, FailuresNameTheMethod) {
  const int port = testing::UnusedPort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string refused = Sprintf("dial tcp 127.0.0.1:%d: connect: connection refused", port);
  const struct {
    HttpRequest request;
    std::string text;
  } cases[] = {
      {{.Method = HttpMethod::kGet, .PathAndQuery = "/a"}, "Get \"" + base + "/a\": " + refused},
      {{.Method = HttpMethod::kPatch, .PathAndQuery = "/a"}, "Patch \"" + base + "/a\": " + refused},
      {{.Method = HttpMethod::kPost, .PathAndQuery = "/a"}, "Post \"" + base + "/a\": " + refused},
      {{.Method = HttpMethod::kPut, .PathAndQuery = "/a"}, "Put \"" + base + "/a\": " + refused},
      {{.Method = HttpMethod::kDelete, .PathAndQuery = "/a"}, "Delete \"" + base + "/a\": " + refused},
      {{.Method = HttpMethod::kPost, .PathAndQuery = "/a", .Body = RequestBody{"x\r\nEvil: 1", "{}"}},
       "Post \"" + base + "/a\": invalid header field value for \"Content-Type\""},
      {{.Method = HttpMethod::kGet, .PathAndQuery = "/a HTTP/1.1\r\nEvil: 1"},
       "Get \"" + base + "/a HTTP/1.1\\r\\nEvil: 1\": invalid request path"},
  };
  auto client = NewClient({.Host = base});
  for (const auto& c : cases) {
    auto response = client->Send(c.request);
    ASSERT_FALSE(response) << c.text;
    EXPECT_EQ(response.error().Text(), c.text);
  }
}

TEST(HttpClientTest, ConnectionRefused) {
  int port = 0;
  close(Listen(port));  // a port nobody listens on
  auto client = NewClient({.Host = "http://127.0.0.1:" + std::to_string(port)});
  auto response = client->Get("/api", "application/json");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Text(),
            Sprintf("Get \"http://127.0.0.1:%d/api\": dial tcp 127.0.0.1:%d: connect: connection refused",
                    port, port));
}

// The lowest descriptor number free now: the one the next open gets.
int LowestFreeFd() {
  const int fd = dup(0);
  close(fd);
  return fd;
}

TEST(ConnectionTest, GivesBackItsSocketWhetherOpenFailsOrNot) {
  auto insecure = TlsContext::New("", /*insecure=*/true);
  ASSERT_TRUE(insecure) << insecure.error().Text();
  int port = 0;
  const int listener = Listen(port);  // completes connections without accepting them
  const DialTarget listening{"127.0.0.1", std::to_string(port)};
  const DialTarget refused{"127.0.0.1", std::to_string(testing::UnusedPort())};

  const int before = LowestFreeFd();
  EXPECT_FALSE(Connection::Open(refused, {}, nullptr, "127.0.0.1"));
  EXPECT_EQ(LowestFreeFd(), before) << "refused connection";

  EXPECT_TRUE(Connection::Open(listening, {}, nullptr, "127.0.0.1"));
  EXPECT_EQ(LowestFreeFd(), before) << "plain connection";

  // A peer that answers the TLS greeting with plain text: the handshake
  // fails after the TLS state was made.
  std::thread peer([listener] {
    for (int i = 0; i < 2; ++i) {  // the backlog still holds the plain connection
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (i == 1) SendAll(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
      close(fd);
    }
  });
  auto tls = Connection::Open(listening, {}, insecure->get(), "127.0.0.1");
  peer.join();
  ASSERT_FALSE(tls);
  EXPECT_THAT(tls.error().Text(), StartsWith("tls: handshake failed"));
  EXPECT_EQ(LowestFreeFd(), before) << "failed TLS handshake";
  close(listener);
}

TEST(HttpClientTest, TlsFailuresNameTheReason) {
  testing::TestPki pki("api.cluster.test");
  testing::TestPki other;
  auto server = testing::TestServer::StartTls(pki, false, [](httplib::Server& s) {
    s.Get("/api", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  });
  struct Case {
    std::string name;
    ClientConfig config;
    std::string cause;
  } cases[] = {
      // Both authorities bear the same name, so the chain is built and its signature fails.
      {"another authority", {.Host = server->URL(), .CaData = other.CaPem()},
       "tls: failed to verify certificate: certificate signature failure"},
      {"system roots only", {.Host = server->URL()},
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"wrong name", {.Host = server->URL(), .TlsServerName = "other.cluster.test", .CaData = pki.CaPem()},
       "tls: failed to verify certificate: hostname mismatch"},
  };
  for (const auto& c : cases) {
    auto response = NewClient(c.config)->Get("/api", "application/json");
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(response.error().Text(), "Get \"" + server->URL() + "/api\": " + c.cause) << c.name;
  }
  auto noCa = HttpClient::New({.Host = server->URL(), .CaData = "not a certificate"});
  ASSERT_FALSE(noCa);
  EXPECT_EQ(noCa.error().Text(), "unable to load root certificates: no certificate found");
}

// A proxy on 127.0.0.1 that tunnels CONNECT requests (HTTP) or SOCKS5
// connections to the requested port on 127.0.0.1, requiring credentials.
class TunnelProxy {
 public:
  enum Kind { kHttp, kSocks5 };
  TunnelProxy(Kind kind, std::string user, std::string password)
      : kind_(kind), user_(std::move(user)), password_(std::move(password)) {
    listener_ = Listen(port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TunnelProxy() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::string URL() const {
    return std::string(kind_ == kHttp ? "http" : "socks5") + "://" + user_ + ":" + password_ +
           "@127.0.0.1:" + std::to_string(port_);
  }
  int Tunnels() const { return tunnels_; }
  std::string LastTarget() const {
    std::lock_guard lock(mu_);
    return lastTarget_;
  }

 private:
  static bool ReadN(int fd, std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  // The target port after the proxy's own negotiation, or -1.
  int Negotiate(int fd) {
    if (kind_ == kHttp) {
      const std::string head = ReadHead(fd);
      const std::string expected = "Proxy-Authorization: Basic " + EncodeBase64(user_ + ":" + password_);
      if (head.find(expected) == std::string::npos) {
        SendAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
        return -1;
      }
      // "CONNECT 127.0.0.1:PORT HTTP/1.1"
      const auto colon = head.find(':');
      {
        std::lock_guard lock(mu_);
        lastTarget_ = head.substr(8, head.find(' ', 8) - 8);
      }
      SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
      return std::stoi(head.substr(colon + 1));
    }
    std::string b;
    if (!ReadN(fd, b, 2) || !ReadN(fd, b, static_cast<unsigned char>(b[1]))) return -1;
    SendAll(fd, std::string("\x05\x02", 2));
    std::string auth, ulen, user, plen, pass;
    if (!ReadN(fd, auth, 1) || !ReadN(fd, ulen, 1) || !ReadN(fd, user, static_cast<unsigned char>(ulen[0])) ||
        !ReadN(fd, plen, 1) || !ReadN(fd, pass, static_cast<unsigned char>(plen[0]))) {
      return -1;
    }
    const bool ok = user == user_ && pass == password_;
    SendAll(fd, std::string(ok ? "\x01\x00" : "\x01\x01", 2));
    if (!ok) return -1;
    std::string head, addr, port;
    if (!ReadN(fd, head, 4)) return -1;
    if (head[3] == 3) {
      std::string len;
      if (!ReadN(fd, len, 1) || !ReadN(fd, addr, static_cast<unsigned char>(len[0]))) return -1;
    } else if (!ReadN(fd, addr, head[3] == 1 ? 4 : 16)) {
      return -1;
    }
    if (!ReadN(fd, port, 2)) return -1;
    {
      std::lock_guard lock(mu_);
      lastTarget_ = head[3] == 3 ? addr : "address type " + std::to_string(head[3]);
    }
    SendAll(fd, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10));
    return (static_cast<unsigned char>(port[0]) << 8) | static_cast<unsigned char>(port[1]);
  }

  void Serve() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int port = Negotiate(fd);
      const int upstream = port > 0 ? Dial(port) : -1;
      if (upstream >= 0) {
        ++tunnels_;
        Relay(fd, upstream);
        close(upstream);
      }
      close(fd);
    }
  }

  static void Relay(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    for (;;) {
      if (poll(fds, 2, 5000) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        SendAll(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)));
      }
    }
  }

  Kind kind_;
  std::string user_, password_;
  int listener_ = -1, port_ = 0;
  std::atomic<int> tunnels_{0};
  mutable std::mutex mu_;
  std::string lastTarget_;
  std::thread thread_;
};

TEST(HttpClientTest, TunnelsThroughProxies) {
  testing::TestPki pki;
  auto server = testing::TestServer::StartTls(pki, false, [](httplib::Server& s) {
    s.Get("/api", [](const httplib::Request&, httplib::Response& res) { res.set_content("{\"ok\":1}", "application/json"); });
  });
  const std::string byName = "https://localhost:" + std::to_string(server->Port());
  for (auto kind : {TunnelProxy::kHttp, TunnelProxy::kSocks5}) {
    TunnelProxy proxy(kind, "pu", "p@ss");
    auto client = NewClient({.Host = byName, .CaData = pki.CaPem(), .ProxyUrl = proxy.URL()});
    for (int i = 0; i < 2; ++i) {
      auto response = client->Get("/api", "application/json");
      ASSERT_TRUE(response) << kind << ": " << response.error().Text();
      EXPECT_EQ(response->Body, "{\"ok\":1}");
    }
    EXPECT_EQ(proxy.Tunnels(), 1) << kind;
    // The proxy resolves the name: it is sent as given.
    EXPECT_EQ(proxy.LastTarget(), kind == TunnelProxy::kHttp ? "localhost:" + std::to_string(server->Port()) : "localhost");

  }
  TunnelProxy refusing(TunnelProxy::kHttp, "pu", "right");
  std::string wrong = refusing.URL();
  wrong.replace(wrong.find("right"), 5, "wrong");
  auto response = NewClient({.Host = byName, .CaData = pki.CaPem(), .ProxyUrl = wrong})->Get("/api", "application/json");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Text(),
            "Get \"" + byName + "/api\": proxyconnect tcp: the proxy refused the tunnel: "
            "\"HTTP/1.1 407 Proxy Authentication Required\"");
}

TEST(HttpClientTest, PlainRequestsThroughAProxyNameTheWholeUrl) {
  ScriptedServer proxy([](const std::string&, int, int) { return Reply{WithLength("{}")}; });
  auto client = NewClient({.Host = "http://api.cluster.test:8080/base",
                           .ProxyUrl = "http://u:pw@127.0.0.1:" + std::to_string(proxy.Port())});
  ASSERT_TRUE(client->Get("/api?x=1", "application/json"));
  const auto heads = proxy.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_THAT(heads[0], StartsWith("GET http://api.cluster.test:8080/base/api?x=1 HTTP/1.1\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nHost: api.cluster.test:8080\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nProxy-Authorization: Basic " + EncodeBase64("u:pw") + "\r\n"));

  auto https = HttpClient::New({.Host = "https://h", .ProxyUrl = "https://proxy:3128"});
  ASSERT_FALSE(https);
  EXPECT_EQ(https.error().Text(),
            "invalid proxy URL \"https://proxy:3128\": proxy scheme \"https\" is not supported");
}

TEST(HttpClientTest, ProxyFromTheEnvironment) {
  struct Case {
    std::string noProxy, scheme, host, want;
  } cases[] = {
      {"", "https", "api.example.com", "http://secure:1"},
      {"", "http", "api.example.com", "http://plain:2"},
      {"*", "https", "api.example.com", ""},
      {"example.com", "https", "api.example.com", ""},
      {".example.com", "https", "api.example.com", ""},
      {"example.com", "https", "badexample.com", "http://secure:1"},
      {"other.org, example.com:6443", "https", "example.com", ""},
      {"10.0.0.0/8", "https", "10.1.2.3", ""},
      {"10.0.0.0/8", "https", "11.1.2.3", "http://secure:1"},
      {"::1", "https", "[::1]", ""},
  };
  setenv("HTTPS_PROXY", "http://secure:1", 1);
  setenv("HTTP_PROXY", "http://plain:2", 1);
  for (const auto& c : cases) {
    setenv("NO_PROXY", c.noProxy.c_str(), 1);
    EXPECT_EQ(ProxyFromEnvironment(c.scheme, c.host), c.want) << c.noProxy << " " << c.host;
  }
  unsetenv("HTTPS_PROXY");
  unsetenv("HTTP_PROXY");
  unsetenv("NO_PROXY");
}

// A proxy reached over TLS is not supported: a configuration that would use
// one fails when the client is made; one that NO_PROXY exempts is not used
// and fails nothing.
TEST(HttpClientTest, ProxiesOverTlsFailAtCreationUnlessExempt) {
  setenv("HTTPS_PROXY", "https://proxy.example.com:3128", 1);
  setenv("NO_PROXY", "exempt.example.com", 1);
  {
    auto client = HttpClient::New({.Host = "https://api.example.com:6443"});
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Text(),
              "invalid proxy URL \"https://proxy.example.com:3128\": proxy scheme \"https\" is not supported");
  }
  EXPECT_TRUE(HttpClient::New({.Host = "https://exempt.example.com:6443"}));
  auto configured = HttpClient::New({.Host = "https://exempt.example.com:6443", .ProxyUrl = "https://p:1"});
  EXPECT_FALSE(configured);
  unsetenv("HTTPS_PROXY");
  unsetenv("NO_PROXY");
}

TEST(UrlTest, Parses) {
  struct Case {
    std::string text;
    UrlParts want;
  } cases[] = {
      {"https://h", {"https", "", "", "h", "", "/", "", ""}},
      {"HTTPS://u:p%40ss@Host.example:6443/a/b?c=d#e",
       {"https", "u", "p%40ss", "Host.example", "6443", "/a/b", "c=d", "e"}},
      {"http://[::1]:8080", {"http", "", "", "[::1]", "8080", "/", "", ""}},
      {"socks5://10.0.0.1", {"socks5", "", "", "10.0.0.1", "", "/", "", ""}},
  };
  for (const auto& c : cases) {
    auto got = ParseUrl(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(std::tie(got->Scheme, got->User, got->Password, got->Host, got->Port, got->Path, got->Query,
                       got->Fragment),
              std::tie(c.want.Scheme, c.want.User, c.want.Password, c.want.Host, c.want.Port, c.want.Path,
                       c.want.Query, c.want.Fragment))
        << c.text;
  }
  struct Bad {
    std::string text, error;
  } bad[] = {
      {"host:443", "URL has no scheme"},
      {"https://", "URL has no host"},
      {"https://h:99999", "URL has an invalid port"},
      {"https://h:x", "URL has an invalid port"},
      {"https://[::1", "URL has an unclosed IPv6 address"},
      {"https://[zz]", "URL has an invalid IPv6 address"},
      {"https://a b", "URL contains a space or control character"},
      {"https://h\r\nX: y", "URL contains a space or control character"},
      {"1http://h", "URL has an invalid scheme"},
      {"https://h^", "URL has an invalid host name"},
  };
  for (const auto& c : bad) {
    auto got = ParseUrl(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), c.error) << c.text;
  }
  EXPECT_EQ(RedactUrl("http://u:secret@proxy:3128"), "http://u:xxxxx@proxy:3128");
  EXPECT_EQ(RedactUrl("http://proxy:3128"), "http://proxy:3128");
  EXPECT_EQ(RedactUrl("bad"), "<unparsable URL>");
}

}  // namespace
}  // namespace cbp::kube
