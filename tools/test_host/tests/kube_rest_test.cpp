// The host's client keeps one TLS connection for its requests, and sends a
// request once more when the server has closed that connection while idle.
#include "test_host/kube_rest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "test_pki.h"
#include "test_server.h"

namespace cbp::testhost {
namespace {

using kube::testing::TestPki;
using kube::testing::TestServer;

class KubeRestTest : public ::testing::Test {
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

TEST_F(KubeRestTest, RequestsShareOneConnection) {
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

TEST_F(KubeRestTest, AConnectionTheServerClosedWhileIdleIsOpenedAgain) {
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
