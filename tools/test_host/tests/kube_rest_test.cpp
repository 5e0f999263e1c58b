// The host's JSON client against the fake API server over TLS: its requests
// share one connection, also from several threads, and a connection the
// server closed while it was idle is not used again.
#include "test_host/kube_rest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "fake_apiserver/fake_apiserver.h"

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

}  // namespace
}  // namespace cbp::testhost
