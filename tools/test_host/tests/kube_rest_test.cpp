// The host's JSON client over TLS: its requests share one connection, also
// from several threads; a connection idle for a while is not used again,
// and a request that finds its connection closed by the server goes once
// more on a new one.
#include "test_host/kube_rest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "fake_apiserver/fake_apiserver.h"
#include "test_pki.h"
#include "test_server.h"

namespace cbp::testhost {
namespace {

class KubeRestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::ServerOptions options;
    options.tls = true;
    options.resources = {{.group = "", .versions = {"v1"}, .kind = "ConfigMap", .plural = "configmaps"}};
    auto server = fake::FakeApiServer::Start(std::move(options));
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
  }

  ServerAddress Address() const { return {server_->URL(), server_->CaPem()}; }

  static std::string Map(int k) { return "/api/v1/namespaces/ns1/configmaps/m" + std::to_string(k); }

  static nlohmann::json MapObject(int k) {
    return {{"apiVersion", "v1"},
            {"kind", "ConfigMap"},
            {"metadata", {{"name", "m" + std::to_string(k)}, {"namespace", "ns1"}}},
            {"data", {{"k", std::to_string(k)}}}};
  }

  std::unique_ptr<fake::FakeApiServer> server_;
};

TEST_F(KubeRestTest, ThreadsShareOneConnection) {
  KubeRest rest(Address());
  const fake::TlsCounters before = server_->TlsCounts();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&rest, t] {
      for (int k = t * 25; k < (t + 1) * 25; ++k) {
        auto made = rest.Post("/api/v1/namespaces/ns1/configmaps", MapObject(k));
        ASSERT_TRUE(made) << made.error().Text();
        EXPECT_EQ(made->status, 201) << made->body.dump();
        auto got = rest.Get(Map(k));
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(got->body["data"]["k"], std::to_string(k));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ((server_->TlsCounts() - before).handshakes, 1);
}

// The fake server closes a connection idle for 10 s (a real one after 90 s).
TEST_F(KubeRestTest, ReopensAConnectionTheServerClosedWhileIdle) {
  KubeRest rest(Address());
  auto made = rest.Post("/api/v1/namespaces/ns1/configmaps", MapObject(1));
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_EQ(made->status, 201);
  std::this_thread::sleep_for(std::chrono::seconds(11));
  auto gone = rest.Delete(Map(1));
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(gone->status, 200) << gone->body.dump();
  auto got = rest.Get(Map(1));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, 404);
}

using kube::testing::TestPki;
using kube::testing::TestServer;

// A server of our own with a short idle limit, shorter than the client's
// own: the client finds the connection closed only when it uses it.
class KubeRestIdleLimitTest : public ::testing::Test {
 protected:
  // A TLS server that answers GET /x and closes a connection idle for
  // `idleSeconds`.
  void StartServer(int idleSeconds) {
    server_ = TestServer::StartTls(pki_, /*requireClientCert=*/false, [idleSeconds](httplib::Server& s) {
      s.set_keep_alive_timeout(idleSeconds);
      s.Get("/x", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"kind":"X"})", "application/json");
      });
    });
    ASSERT_NE(server_, nullptr);
  }

  TestPki pki_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(KubeRestIdleLimitTest, RequestsShareOneConnection) {
  StartServer(30);
  KubeRest rest({server_->URL(), pki_.CaPem()});
  for (int i = 0; i < 5; ++i) {
    auto reply = rest.Get("/x");
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body.value("kind", ""), "X");
  }
  EXPECT_EQ(server_->Connections(), 1u);
}

TEST_F(KubeRestIdleLimitTest, AConnectionTheServerClosedWhileIdleIsOpenedAgain) {
  StartServer(1);
  KubeRest rest({server_->URL(), pki_.CaPem()});
  ASSERT_TRUE(rest.Get("/x").has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  auto reply = rest.Get("/x");
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(server_->Connections(), 2u);
}

}  // namespace
}  // namespace cbp::testhost
