// Faults that break the connection instead of answering, and a bearer token
// replaced while the server runs: what a client sees on the wire.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "fake_apiserver/fake_apiserver.h"
#include "fake_apiserver/tests/test_client.h"
#include "support/build_paths.h"

namespace cbp::fake {
namespace {

using testing::ClientOptions;
using testing::Request;
using testing::TempDir;

constexpr const char* kConfigMaps = "/api/v1/namespaces/ns1/configmaps";

// A config or start error is recorded as a test failure and gives nullptr, because gtest's ASSERT
// macros cannot be used in a function that returns a value. Callers therefore assert the pointer
// before using it.
std::unique_ptr<FakeApiServer> StartTestdata(bool tls = false,
                                             const std::string& extraObjects = "",
                                             std::size_t gzipMinBytes = kGzipMinBytes) {
  auto options = FakeApiServer::LoadConfig(cbp::paths::Source("tools/fake_apiserver/testdata/config.yaml"));
  EXPECT_TRUE(options) << options.error().Text();
  if (!options) return nullptr;
  options->tls = tls;
  options->gzipMinBytes = gzipMinBytes;
  if (!extraObjects.empty()) options->objectFiles.push_back(extraObjects);
  auto server = FakeApiServer::Start(std::move(*options));
  EXPECT_TRUE(server) << server.error().Text();
  return server ? std::move(*server) : nullptr;
}

// What one plain HTTP/1.1 request got: every byte up to the end of the
// connection, and how it ended (0: orderly close, else the errno).
struct Wire {
  std::string bytes;
  // Stays -1 when the socket could not be opened or connected, which keeps that case apart from an
  // orderly close.
  int endErrno = -1;

  // Without a blank line, find gives npos and substr returns all the bytes, so headers that were
  // cut short are still visible.
  std::string Headers() const { return bytes.substr(0, bytes.find("\r\n\r\n")); }
  std::string Body() const {
    const auto end = bytes.find("\r\n\r\n");
    return end == std::string::npos ? "" : bytes.substr(end + 4);
  }
};

// Talks to the socket directly so that a test can see the exact bytes and the way the connection
// ended. Each line in extraHeaders must bring its own CRLF, since the blank line that ends the
// request is appended right after it.
Wire RawGet(int port, const std::string& target, const std::string& extraHeaders = "") {
  Wire w;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return w;
  // A server that neither answers nor closes ends the read after 10 seconds with a timeout errno,
  // so the test fails instead of hanging.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return w;
  }
  // Connection: close asks the server to end the connection after its answer; the read loop below
  // depends on that, as it runs until end of stream and does not look at Content-Length.
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          extraHeaders + "\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would kill
  // the whole test process.
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      w.bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // recv returns 0 for an orderly close and -1 for a reset, where errno is ECONNRESET. Bytes
    // received before the reset are kept in w.
    w.endErrno = n == 0 ? 0 : errno;
    break;
  }
  close(fd);
  return w;
}

// The search text is 16 characters long, so the number starts at that offset, and stoul stops at
// the CR after the digits. An absent header counts as 0, which the truncated-body cases rule out
// by expecting more than 0.
std::size_t ContentLength(const std::string& headers) {
  const auto at = headers.find("Content-Length: ");
  return at == std::string::npos ? 0 : std::stoul(headers.substr(at + 16));
}

TEST(ServerDisconnectTest, BreaksTheConnectionAsAsked) {
  // Enough ConfigMaps that the list is compressed for clients that take
  // gzip once the threshold is lowered to 4 KiB.
  TempDir dir;
  std::string bulk;
  for (int k = 0; k < 100; ++k) {
    bulk += Sprintf("---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: bulk-%d, namespace: ns1}\n", k);
  }
  auto server = StartTestdata(/*tls=*/false, dir.Write("bulk.yaml", bulk), /*gzipMinBytes=*/4096);
  ASSERT_TRUE(server);
  // The undisturbed answer is the reference: its body must match its announced length before half
  // of it can be compared with a truncated one.
  const Wire whole = RawGet(server->Port(), kConfigMaps);
  ASSERT_EQ(whole.endErrno, 0);
  ASSERT_NE(whole.Headers().find("HTTP/1.1 200"), std::string::npos);
  ASSERT_EQ(whole.Body().size(), ContentLength(whole.Headers()));

  struct Case {
    const char* name;
    Disconnect disconnect;
    int status;
    std::string acceptEncoding;
  } cases[] = {
      {"reset", Disconnect::kReset, 0, ""},
      {"reset in headers", Disconnect::kResetInHeaders, 0, ""},
      {"truncated body", Disconnect::kTruncateBody, 0, ""},
      {"truncated gzip body", Disconnect::kTruncateBody, 0, "Accept-Encoding: gzip\r\n"},
      {"truncated error body", Disconnect::kTruncateBody, 500, ""},
      {"truncated chunked body", Disconnect::kTruncateChunked, 0, ""},
  };
  for (const Case& c : cases) {
    // Setting the fault again replaces the one from the previous case, so the cases run one after
    // another on the same server.
    server->SetFault(kConfigMaps, Fault{.status = c.status, .disconnect = c.disconnect});
    const Wire w = RawGet(server->Port(), kConfigMaps, c.acceptEncoding);
    switch (c.disconnect) {
      case Disconnect::kReset:
        EXPECT_EQ(w.bytes, "") << c.name;
        EXPECT_EQ(w.endErrno, ECONNRESET) << c.name;
        break;
      case Disconnect::kResetInHeaders:
        // The answer stops inside the name of the Content-Length header, so the client has a
        // status line but no complete header block.
        EXPECT_EQ(w.bytes, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Le") << c.name;
        EXPECT_EQ(w.endErrno, ECONNRESET) << c.name;
        break;
      case Disconnect::kTruncateBody: {
        const std::size_t announced = ContentLength(w.Headers());
        EXPECT_NE(w.Headers().find(c.status ? "HTTP/1.1 500" : "HTTP/1.1 200"), std::string::npos)
            << c.name;
        EXPECT_EQ(w.Headers().find("Transfer-Encoding"), std::string::npos) << c.name;
        EXPECT_GT(announced, 0u) << c.name;
        // The header announces the full length while half the bytes arrive, rounded down: 5001
        // announced means 2500 received.
        EXPECT_EQ(w.Body().size(), announced / 2) << c.name;
        EXPECT_EQ(w.Headers().find("Content-Encoding: gzip") != std::string::npos,
                  !c.acceptEncoding.empty())
            << c.name;
        // Compressed bytes and the error body differ from the reference, so the prefix comparison
        // is limited to the plain 200 answer.
        if (c.acceptEncoding.empty() && c.status == 0) {
          EXPECT_EQ(w.Body(), whole.Body().substr(0, whole.Body().size() / 2)) << c.name;
        }
        // The close is orderly here, so the client can notice the loss only by comparing the body
        // with the announced length.
        EXPECT_EQ(w.endErrno, 0) << c.name;
        break;
      }
      case Disconnect::kTruncateChunked:
        EXPECT_NE(w.Headers().find("Transfer-Encoding: chunked"), std::string::npos) << c.name;
        EXPECT_EQ(w.Headers().find("Content-Length"), std::string::npos) << c.name;
        EXPECT_FALSE(w.Body().empty()) << c.name;
        // A chunked body ends with a zero-length chunk; its absence is what tells a client that
        // the answer is incomplete.
        EXPECT_FALSE(w.Body().ends_with("0\r\n\r\n")) << c.name;  // no last chunk
        EXPECT_EQ(w.endErrno, 0) << c.name;
        break;
      case Disconnect::kNone:
        break;
      case Disconnect::kHugeLength:
      case Disconnect::kGzipBomb:
        ADD_FAILURE() << c.name << ": a fault this table does not check";
        break;
    }
    // Other paths, and new connections, are served as before.
    EXPECT_EQ(Request(*server, "/api/v1/namespaces/ns1/secrets").status, 200) << c.name;
  }
  server->SetFault(kConfigMaps, Fault{});
  const Wire after = RawGet(server->Port(), kConfigMaps);
  EXPECT_EQ(after.Body(), whole.Body());
  // One reference request, six cases and the final one make 8, so requests whose connection was
  // broken count too. The requests for secrets go to another path and are not included.
  EXPECT_EQ(server->RequestCount(kConfigMaps), 8);
}

TEST(ServerDisconnectTest, ResetsTlsConnectionsAndHonoursTheRequestBudget) {
  auto server = StartTestdata(/*tls=*/true);
  ASSERT_TRUE(server);
  ClientOptions tls;
  tls.caPem = server->CaPem();
  auto cert = server->IssueClientCertificate("tester");
  ASSERT_TRUE(cert);
  tls.certPem = cert->certPem;
  tls.keyPem = cert->keyPem;
  for (Disconnect d : {Disconnect::kReset, Disconnect::kResetInHeaders, Disconnect::kTruncateBody,
                       Disconnect::kTruncateChunked}) {
    // With afterRequests = 1 the first request is answered and the second meets the fault. Later
    // rounds expect a 200 first as well, although the path has been requested before, so the
    // budget must start anew with each SetFault.
    server->SetFault(kConfigMaps, Fault{.afterRequests = 1, .disconnect = d});
    EXPECT_EQ(Request(*server, kConfigMaps, {}, tls).status, 200) << DisconnectName(d);
    // Status 0 stands for a request without a complete answer. It is expected even for the
    // truncated answers, whose status line may already have arrived.
    EXPECT_EQ(Request(*server, kConfigMaps, {}, tls).status, 0) << DisconnectName(d);
  }
  server->SetFault(kConfigMaps, Fault{});
  EXPECT_EQ(Request(*server, kConfigMaps, {}, tls).status, 200);
}

// A slow answer nobody waits for any more does not hold up stopping.
TEST(ServerDisconnectTest, StoppingEndsInjectedLatencies) {
  auto server = StartTestdata();
  ASSERT_TRUE(server);
  server->SetFault("/api", Fault{.latencyMs = 120000});
  std::thread client([&] { Request(*server, "/api"); });
  // Waits up to 10 seconds (1000 times 10 ms) for the request to reach the server. Stopping
  // earlier could end the server before any latency was running, and the test would prove nothing.
  for (int k = 0; k < 1000 && server->RequestCount("/api") == 0; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server->RequestCount("/api"), 1);
  const auto start = std::chrono::steady_clock::now();
  server->Stop();
  // The join is inside the measured time, so the client must be released too. The limit of 60
  // seconds is half the injected 120, which shows that the delay was cut short and not waited out.
  client.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(ServerDisconnectTest, ReplacedBearerTokens) {
  auto server = StartTestdata();
  ASSERT_TRUE(server);
  ClientOptions first, second;
  first.token = "token-1";
  second.token = "token-2";
  EXPECT_EQ(Request(*server, kConfigMaps).status, 200);  // no token asked for yet
  // The token takes effect on the running server: the same request without a token, answered with
  // 200 just before, now gets 401.
  server->SetBearerToken("token-1");
  EXPECT_EQ(Request(*server, kConfigMaps).status, 401);
  EXPECT_EQ(Request(*server, kConfigMaps, {}, first).status, 200);
  server->SetBearerToken("token-2");  // rotated: the old one is refused
  const auto refused = Request(*server, kConfigMaps, {}, first);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.Json()["reason"], "Unauthorized");
  EXPECT_EQ(Request(*server, kConfigMaps, {}, second).status, 200);
  // The kubeconfig carries the token in force.
  TempDir dir;
  ASSERT_TRUE(server->WriteKubeconfig(dir.Path() + "/kubeconfig"));
  std::ifstream in(dir.Path() + "/kubeconfig");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"token-2\""), std::string::npos) << text;
  // An empty token switches the check off again, so a request without credentials succeeds.
  server->SetBearerToken("");
  EXPECT_EQ(Request(*server, kConfigMaps).status, 200);
}

// Checks that each disconnect name in the YAML maps to its enum value, and that afterRequests and
// status can be combined with it.
TEST(ServerDisconnectTest, ConfigFileNamesTheDisconnect) {
  TempDir dir;
  const std::string good = dir.Write(
      "config.yaml",
      "faults:\n"
      "  /api: {disconnect: reset}\n"
      "  /apis: {disconnect: reset-in-headers}\n"
      "  /api/v1: {disconnect: truncate-body, afterRequests: 2}\n"
      "  /version: {disconnect: truncate-chunked, status: 503}\n");
  auto options = FakeApiServer::LoadConfig(good);
  ASSERT_TRUE(options) << options.error().Text();
  EXPECT_EQ(options->faults["/api"].disconnect, Disconnect::kReset);
  EXPECT_EQ(options->faults["/apis"].disconnect, Disconnect::kResetInHeaders);
  EXPECT_EQ(options->faults["/api/v1"].disconnect, Disconnect::kTruncateBody);
  EXPECT_EQ(options->faults["/api/v1"].afterRequests, 2);
  EXPECT_EQ(options->faults["/version"].disconnect, Disconnect::kTruncateChunked);
  EXPECT_EQ(options->faults["/version"].status, 503);

  // An unknown name must make the whole load fail with the name quoted in the error; a fault that
  // was silently dropped would leave a test running against a healthy server.
  const std::string bad = dir.Write("bad.yaml", "faults:\n  /api: {disconnect: hang-up}\n");
  auto rejected = FakeApiServer::LoadConfig(bad);
  ASSERT_FALSE(rejected);
  EXPECT_NE(rejected.error().Text().find("unknown disconnect \"hang-up\""), std::string::npos)
      << rejected.error().Text();
}

}  // namespace
}  // namespace cbp::fake
