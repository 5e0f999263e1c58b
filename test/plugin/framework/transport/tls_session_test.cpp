#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "plugin/framework/transport/server_certificate.h"
#include "plugin/framework/transport/tls_connection_handler.h"
#include "plugin/framework/transport/tls_context.h"

namespace cbp {
namespace {

using std::chrono::system_clock;

// Plays the gRPC server: echoes every plaintext connection it is given.
class EchoSink final : public ChannelSink {
 public:
  ~EchoSink() override {
    for (auto& t : threads_) t.join();
  }
  bool Add(UniqueFd conn) override {
    ++added;
    threads_.emplace_back([fd = std::move(conn)] {
      char buf[8192];
      ssize_t n;
      while ((n = ::read(fd.Get(), buf, sizeof buf)) > 0) {
        if (::send(fd.Get(), buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    });
    return true;
  }
  std::atomic<int> added{0};

 private:
  std::vector<std::thread> threads_;
};

struct ClientCredentials {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
};

class TlsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client side here writes with plain write(): a connection the
    // server side ended must fail the call, not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    auto server = GenerateServerCertificate(system_clock::now());
    auto client = GenerateServerCertificate(system_clock::now());
    auto stranger = GenerateServerCertificate(system_clock::now());
    ASSERT_TRUE(server && client && stranger);
    server_ = std::move(*server);
    client_ = std::move(*client);
    stranger_ = std::move(*stranger);
    std::vector<X509Ptr> pool;
    pool.emplace_back(X509_dup(client_.cert.get()));
    auto ctx = NewServerTlsContext(server_, pool);
    ASSERT_TRUE(ctx) << ctx.error().Text();
    handler_ = std::make_unique<TlsConnectionHandler>(std::move(*ctx), sink_, TransportLogger(devNull_.Get()));
  }
  void TearDown() override { handler_->Stop(); }

  // A connected client end whose server end the handler serves.
  UniqueFd Connect() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    handler_->Handle(UniqueFd(fds[1]));
    return UniqueFd(fds[0]);
  }

  // A client TLS context trusting the server certificate, offering "h2".
  SslCtxPtr ClientContext(ClientCredentials creds, int maxVersion = 0) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), server_.cert.get());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (creds.cert) {
      SSL_CTX_use_certificate(ctx.get(), creds.cert);
      SSL_CTX_use_PrivateKey(ctx.get(), creds.key);
    }
    if (maxVersion) SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
    if (maxVersion && maxVersion < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx.get(), 0);
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn);
    return ctx;
  }

  // Whether "ping" makes it through the connection and back.
  static bool PingEchoes(SSL* ssl) {
    if (SSL_write(ssl, "ping", 4) != 4) return false;
    char buf[4];
    int got = 0;
    while (got < 4) {
      const int n = SSL_read(ssl, buf + got, 4 - got);
      if (n <= 0) return false;
      got += n;
    }
    return std::string(buf, 4) == "ping";
  }

  UniqueFd devNull_{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  ServerCertificate server_, client_, stranger_;
  EchoSink sink_;
  std::unique_ptr<TlsConnectionHandler> handler_;
};

TEST_F(TlsSessionTest, TrustedClientGetsH2AndAnIntactByteStreamBothWays) {
  SslCtxPtr ctx = ClientContext({client_.cert.get(), client_.key.get()});
  UniqueFd conn = Connect();
  SslPtr ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), conn.Get());
  SSL_set1_host(ssl.get(), "localhost");
  ASSERT_EQ(SSL_connect(ssl.get()), 1) << OpenSslErrors();
  const unsigned char* alpn = nullptr;
  unsigned alpnLen = 0;
  SSL_get0_alpn_selected(ssl.get(), &alpn, &alpnLen);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpn), alpnLen), "h2");
  EXPECT_GE(SSL_version(ssl.get()), TLS1_2_VERSION);

  // 16 rounds of 64 KiB of random bytes, each echoed back unchanged.
  std::mt19937 random(42);
  for (int round = 0; round < 16; ++round) {
    std::string block(64 * 1024, '\0');
    for (char& c : block) c = static_cast<char>(random());
    ASSERT_EQ(SSL_write(ssl.get(), block.data(), static_cast<int>(block.size())),
              static_cast<int>(block.size()));
    std::string back;
    char buf[16384];
    while (back.size() < block.size()) {
      const int n = SSL_read(ssl.get(), buf, sizeof buf);
      ASSERT_GT(n, 0) << "round " << round;
      back.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(back, block) << "round " << round;
  }

  // Closing the TLS side reaches the plaintext side, whose close comes back
  // as the end of the TLS stream.
  SSL_shutdown(ssl.get());
  char buf[16];
  EXPECT_EQ(SSL_read(ssl.get(), buf, sizeof buf), 0);
  EXPECT_EQ(SSL_get_error(ssl.get(), 0), SSL_ERROR_ZERO_RETURN);
  EXPECT_EQ(sink_.added.load(), 1);
}

TEST_F(TlsSessionTest, UntrustedOrMissingClientCertificateAndOldTlsAreRefused) {
  struct Case {
    std::string name;
    ClientCredentials creds;
    int maxVersion;
  };
  const Case cases[] = {
      {"no client certificate", {}, 0},
      {"certificate not in the pool", {stranger_.cert.get(), stranger_.key.get()}, 0},
      {"trusted certificate over TLS 1.1", {client_.cert.get(), client_.key.get()}, TLS1_1_VERSION},
  };
  for (const Case& c : cases) {
    SslCtxPtr ctx = ClientContext(c.creds, c.maxVersion);
    UniqueFd conn = Connect();
    SslPtr ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), conn.Get());
    // With TLS 1.3 the client finishes its side before the server checks
    // its certificate; the refusal then arrives on the first read.
    const bool connected = SSL_connect(ssl.get()) == 1;
    EXPECT_FALSE(connected && PingEchoes(ssl.get())) << c.name;
    ERR_clear_error();
  }
  EXPECT_EQ(sink_.added.load(), 0);
}

TEST_F(TlsSessionTest, StopEndsSessionsThatAreStillOpen) {
  SslCtxPtr ctx = ClientContext({client_.cert.get(), client_.key.get()});
  UniqueFd idleHandshake = Connect();  // never says a word
  UniqueFd conn = Connect();
  SslPtr ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), conn.Get());
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  ASSERT_TRUE(PingEchoes(ssl.get()));
  const auto start = std::chrono::steady_clock::now();
  handler_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  char buf[4];
  EXPECT_LE(SSL_read(ssl.get(), buf, sizeof buf), 0);
}

}  // namespace
}  // namespace cbp
