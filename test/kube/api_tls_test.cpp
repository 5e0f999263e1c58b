#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kube/api_client.h"
#include "temp_dir.h"
#include "test_server.h"
#include "support/build_paths.h"

// The cases name only the settings they use.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace cbp::kube {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TestPki;
using testing::TestServer;

const GroupVersionResource kSecrets{"", "v1", "secrets"};

void ServeSecrets(httplib::Server& s, const std::string& requiredAuth = "") {
  s.Get("/api/v1/namespaces/ns1/secrets",
        [requiredAuth](const httplib::Request& req, httplib::Response& res) {
          if (!requiredAuth.empty() && req.get_header_value("Authorization") != requiredAuth) {
            res.status = 401;
            return;
          }
          res.set_content(R"({"items":[{"metadata":{"name":"s1"}}]})", "application/json");
        });
}

Result<MetadataPage> List(const ClientConfig& cfg) {
  auto client = ApiClient::New(cfg);
  if (!client) return Fail(client.error());
  return (*client)->ListMetadata(kSecrets, "ns1", {});
}

TEST(TlsTest, ServerVerification) {
  TestPki pki;
  TestPki otherPki;
  auto server = TestServer::StartTls(pki, false, [](httplib::Server& s) { ServeSecrets(s); });
  struct Case {
    std::string name;
    ClientConfig cfg;
    std::string error;  // prefix; empty for success
  } cases[] = {
      {"our CA", {.Host = server->URL(), .CaData = pki.CaPem()}, ""},
      {"host name",
       {.Host = "https://localhost:" + std::to_string(server->Port()), .CaData = pki.CaPem()},
       ""},
      {"another CA",
       {.Host = server->URL(), .CaData = otherPki.CaPem()},
       "Get \"" + server->URL() + "/api/v1/namespaces/ns1/secrets\": "},
      {"system roots only",
       {.Host = server->URL()},
       "Get \"" + server->URL() + "/api/v1/namespaces/ns1/secrets\": "},
      {"insecure", {.Host = server->URL(), .Insecure = true}, ""},
      {"insecure with a CA",
       {.Host = server->URL(), .Insecure = true, .CaData = pki.CaPem()},
       "specifying a root certificates file with the insecure flag is not allowed"},
  };
  for (const auto& c : cases) {
    auto page = List(c.cfg);
    if (c.error.empty()) {
      ASSERT_TRUE(page) << c.name << ": " << page.error().Text();
      EXPECT_EQ(page->Items.size(), 1u) << c.name;
    } else {
      ASSERT_FALSE(page) << c.name;
      EXPECT_THAT(page.error().Text(), StartsWith(c.error)) << c.name;
    }
  }
}

// The certificate is checked against tls-server-name, while the request
// still goes to (and names) the configured host.
TEST(TlsTest, ServerNameOverride) {
  TestPki pki("api.cluster.test");
  auto server = TestServer::StartTls(pki, false, [](httplib::Server& s) { ServeSecrets(s); });
  const std::string byName = "https://127.0.0.1:" + std::to_string(server->Port());
  struct Case {
    std::string host, serverName;
    bool ok;
  } cases[] = {
      {byName, "api.cluster.test", true},
      {byName, "wrong.cluster.test", false},
  };
  for (const auto& c : cases) {
    ClientConfig cfg{.Host = c.host, .TlsServerName = c.serverName, .CaData = pki.CaPem()};
    auto page = List(cfg);
    EXPECT_EQ(page.has_value(), c.ok) << c.serverName << ": " << (page ? "" : page.error().Text());
    if (!c.ok && page.error().Text().find("Get \"") == 0) {
      EXPECT_THAT(page.error().Text(), StartsWith("Get \"" + c.host + "/api/v1/"));
    }
  }
  EXPECT_EQ(server->Requests().size(), 1u);
  EXPECT_EQ(server->Requests()[0].Header("Host"), "127.0.0.1:" + std::to_string(server->Port()));
}

TEST(TlsTest, ClientCertificatesAndTokens) {
  TestPki pki;
  const auto client = pki.IssueClient("backup-plugin");
  const auto stranger = TestPki().IssueClient("stranger");
  auto mtls = TestServer::StartTls(pki, true, [](httplib::Server& s) { ServeSecrets(s); });
  auto tokenServer = TestServer::StartTls(
      pki, false, [](httplib::Server& s) { ServeSecrets(s, "Bearer secret-token-value"); });
  struct Case {
    std::string name;
    ClientConfig cfg;
    std::string error;
  } cases[] = {
      {"client certificate",
       {.Host = mtls->URL(),
        .CaData = pki.CaPem(),
        .CertData = client.certPem,
        .KeyData = client.keyPem},
       ""},
      {"no client certificate",
       {.Host = mtls->URL(), .CaData = pki.CaPem()},
       "Get \"" + mtls->URL() + "/api/v1/namespaces/ns1/secrets\": "},
      {"certificate of another CA",
       {.Host = mtls->URL(),
        .CaData = pki.CaPem(),
        .CertData = stranger.certPem,
        .KeyData = stranger.keyPem},
       "Get \"" + mtls->URL() + "/api/v1/namespaces/ns1/secrets\": "},
      {"bearer token",
       {.Host = tokenServer->URL(), .CaData = pki.CaPem(), .BearerToken = "secret-token-value"},
       ""},
      {"wrong token",
       {.Host = tokenServer->URL(), .CaData = pki.CaPem(), .BearerToken = "secret-other"},
       "the server has asked for the client to provide credentials (get secrets)"},
  };
  for (const auto& c : cases) {
    auto page = List(c.cfg);
    if (c.error.empty()) {
      ASSERT_TRUE(page) << c.name << ": " << page.error().Text();
    } else {
      ASSERT_FALSE(page) << c.name;
      EXPECT_THAT(page.error().Text(), StartsWith(c.error)) << c.name;
      EXPECT_THAT(page.error().Text(), Not(HasSubstr("secret-"))) << c.name;
    }
  }
}

// A credential plugin may answer with a client certificate instead of a token.
TEST(TlsTest, ExecPluginCertificate) {
  TestPki pki;
  const auto cert = pki.IssueClient("plugin-user");
  testing::TempDir dir;
  auto server = TestServer::StartTls(pki, true, [](httplib::Server& s) { ServeSecrets(s); });
  ClientConfig cfg{.Host = server->URL(), .CaData = pki.CaPem()};
  cfg.Exec = ExecConfig{.APIVersion = kExecAPIVersionV1,
                        .Command = cbp::paths::Source("test/kube/testdata/exec-plugin.sh"),
                        .Env = {{"PLUGIN_MODE", "cert"},
                                {"PLUGIN_COUNTER", dir.File("count")},
                                {"PLUGIN_CERT", dir.Write("cert.pem", cert.certPem)},
                                {"PLUGIN_KEY", dir.Write("key.pem", cert.keyPem)}},
                        .InteractiveMode = "Never"};
  cfg.Credentials = std::make_shared<CredentialCache>();
  auto page = List(cfg);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->Items.size(), 1u);
}

}  // namespace
}  // namespace cbp::kube
