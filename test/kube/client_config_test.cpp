#include "kube/client_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kube/http_client.h"
#include "temp_dir.h"
#include "test_server.h"
#include "util/base64.h"

namespace cbp::kube {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

// Options that read nothing from this process: no files, no pod environment.
LoadOptions Isolated(const TempDir& dir) {
  LoadOptions o;
  o.TokenFile = dir.File("sa/token");
  o.RootCaFile = dir.File("sa/ca.crt");
  o.NamespaceFile = dir.File("sa/namespace");
  return o;
}

constexpr const char* kFirst = R"(apiVersion: v1
kind: Config
current-context: first
clusters:
- name: shared
  cluster:
    server: https://first.example:6443
    insecure-skip-tls-verify: true
contexts:
- name: first
  context: {cluster: shared, user: shared-user, namespace: ns-first}
)";

constexpr const char* kSecond = R"(apiVersion: v1
kind: Config
current-context: second
clusters:
- name: shared
  cluster:
    server: https://second.example:6443
- name: only-second
  cluster:
    server: https://only-second.example:6443
users:
- name: shared-user
  user:
    token: token-from-second
- name: other-user
  user:
    username: admin
    password: hunter2
contexts:
- name: second
  context: {cluster: only-second, user: other-user}
)";

TEST(ClientConfigTest, FirstDefinitionWinsAcrossFiles) {
  TempDir dir;
  const auto first = dir.Write("first", kFirst);
  const auto second = dir.Write("second", kSecond);
  struct Case {
    std::string kubeconfig, context, host, token, username, ns;
  } cases[] = {
      // current-context and the cluster come from the first file, the user only from the second.
      {first + ":" + second, "", "https://first.example:6443", "token-from-second", "", "ns-first"},
      {second + ":" + first, "", "https://only-second.example:6443", "", "admin", ""},
      // A context chosen by flag; the cluster entry of the first file still wins.
      {second + ":" + first, "first", "https://second.example:6443", "token-from-second", "",
       "ns-first"},
      // Missing files and empty entries are skipped.
      {dir.File("missing") + "::" + first + ":" + second, "", "https://first.example:6443",
       "token-from-second", "", "ns-first"},
  };
  for (const auto& c : cases) {
    LoadOptions o = Isolated(dir);
    o.Kubeconfig = c.kubeconfig;
    o.Context = c.context;
    auto cfg = LoadClientConfig(o);
    ASSERT_TRUE(cfg) << c.kubeconfig << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Host, c.host) << c.kubeconfig;
    EXPECT_EQ(cfg->BearerToken, c.token) << c.kubeconfig;
    EXPECT_EQ(cfg->Username, c.username) << c.kubeconfig;
    EXPECT_EQ(cfg->Namespace, c.ns) << c.kubeconfig;
  }
}

TEST(ClientConfigTest, FileList) {
  LoadOptions o;
  o.Home = "/home/op";
  EXPECT_EQ(KubeconfigPaths(o), std::vector<std::string>{"/home/op/.kube/config"});
  o.Kubeconfig = "a::b:a:c:b";
  EXPECT_EQ(KubeconfigPaths(o), (std::vector<std::string>{"a", "b", "c"}));
  o.ExplicitPath = "x";
  EXPECT_EQ(KubeconfigPaths(o), std::vector<std::string>{"x"});
}

TEST(ClientConfigTest, HomeConfigAndExplicitFile) {
  TempDir dir;
  dir.Write("home/.kube/config", kFirst);
  const auto second = dir.Write("second", kSecond);

  LoadOptions o = Isolated(dir);
  o.Home = dir.File("home");
  auto cfg = LoadClientConfig(o);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Host, "https://first.example:6443");
  EXPECT_TRUE(cfg->Insecure);

  // An explicit file replaces KUBECONFIG and HOME.
  o.Kubeconfig = dir.File("home/.kube/config");
  o.ExplicitPath = second;
  cfg = LoadClientConfig(o);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Host, "https://only-second.example:6443");
  EXPECT_EQ(cfg->Password, "hunter2");

  o.ExplicitPath = dir.File("nope");
  cfg = LoadClientConfig(o);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "stat " + dir.File("nope") + ": no such file or directory");
}

TEST(ClientConfigTest, BrokenFilesFailNamingTheFile) {
  TempDir dir;
  const auto good = dir.Write("good", kFirst);
  struct Case {
    std::string name, content, error;
  } cases[] = {
      {"bad-yaml", "clusters: [\n  - name: a\n    cluster: {server: x\n", "line "},
      {"bad-shape", "clusters: {name: a}\n", "clusters (line 1, column 11): expected a list"},
      {"bad-bool", "clusters:\n- name: a\n  cluster:\n    insecure-skip-tls-verify: sometimes\n",
       "clusters[0].cluster.insecure-skip-tls-verify (line 4, column 31): expected a boolean"},
      {"bad-data", "users:\n- name: u\n  user:\n    client-key-data: c2VjcmV0LWtleQ*=\n",
       "users[0].user.client-key-data (line 4, column 22): illegal base64 data at input byte 14"},
  };
  for (const auto& c : cases) {
    const auto path = dir.Write(c.name, c.content);
    LoadOptions o = Isolated(dir);
    o.Kubeconfig = good + ":" + path;
    auto cfg = LoadClientConfig(o);
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_THAT(cfg.error().Text(), HasSubstr("error loading config file \"" + path + "\": "));
    EXPECT_THAT(cfg.error().Text(), HasSubstr(c.error));
    EXPECT_THAT(cfg.error().Text(), Not(HasSubstr("c2VjcmV0")));
  }
  // A directory where a file should be cannot be read.
  ::mkdir(dir.File("a-dir").c_str(), 0700);
  LoadOptions o = Isolated(dir);
  o.Kubeconfig = dir.File("a-dir");
  auto cfg = LoadClientConfig(o);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "error loading config file \"" + dir.File("a-dir") + "\": read " +
                                    dir.File("a-dir") + ": is a directory");
}

TEST(ClientConfigTest, RelativePathsResolveAgainstTheirFile) {
  TempDir dir;
  dir.Write("conf/ca.pem", "CA PEM");
  dir.Write("conf/certs/client.pem", "CERT PEM");
  dir.Write("conf/certs/client-key.pem", "KEY PEM");
  dir.Write("conf/token", "  file-token\n");
  const auto path = dir.Write("conf/config", R"(
current-context: c
clusters:
- name: c
  cluster: {server: "https://h:6443", certificate-authority: ca.pem}
users:
- name: u
  user:
    client-certificate: certs/client.pem
    client-key: ./certs/../certs/client-key.pem
    tokenFile: token
- name: e
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      command: ./bin/plugin
      args: [--flag]
      env: [{name: K, value: V}]
- name: e2
  user:
    exec: {apiVersion: client.authentication.k8s.io/v1, command: plugin, interactiveMode: Never}
contexts:
- {name: c, context: {cluster: c, user: u}}
- {name: e, context: {cluster: c, user: e}}
- {name: e2, context: {cluster: c, user: e2}}
)");
  LoadOptions o = Isolated(dir);
  o.Kubeconfig = path;
  auto cfg = LoadClientConfig(o);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->CaData, "CA PEM");
  EXPECT_EQ(cfg->CertData, "CERT PEM");
  EXPECT_EQ(cfg->KeyData, "KEY PEM");
  EXPECT_EQ(cfg->BearerToken, "file-token");
  EXPECT_EQ(cfg->BearerTokenFile, dir.File("conf/token"));
  EXPECT_FALSE(cfg->Exec);

  o.Context = "e";
  cfg = LoadClientConfig(o);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ASSERT_TRUE(cfg->Exec);
  EXPECT_EQ(cfg->Exec->Command, dir.File("conf/bin/plugin"));
  EXPECT_EQ(cfg->Exec->Args, std::vector<std::string>{"--flag"});
  EXPECT_EQ(cfg->Exec->Env, (std::vector<std::pair<std::string, std::string>>{{"K", "V"}}));
  EXPECT_EQ(cfg->Exec->InteractiveMode, "IfAvailable");
  EXPECT_TRUE(cfg->Credentials);

  o.Context = "e2";
  cfg = LoadClientConfig(o);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Exec->Command, "plugin");  // a bare name is looked up in PATH when run
}

TEST(ClientConfigTest, DataFieldsAreDecoded) {
  TempDir dir;
  const auto path =
      dir.Write("config",
                "current-context: c\nclusters:\n- name: c\n  cluster:\n"
                "    server: https://h\n    certificate-authority-data: " +
                    EncodeBase64("CA BYTES") +
                    "\n    tls-server-name: api.internal\n"
                    "    proxy-url: http://proxy:3128\n"
                    "users:\n- name: u\n  user:\n"
                    "    client-certificate-data: " +
                    EncodeBase64("CERT") + "\n    client-key-data: " + EncodeBase64("KEY") +
                    "\ncontexts:\n- {name: c, context: {cluster: c, user: u}}\n");
  LoadOptions o = Isolated(dir);
  o.Kubeconfig = path;
  auto cfg = LoadClientConfig(o);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->CaData, "CA BYTES");
  EXPECT_EQ(cfg->CertData, "CERT");
  EXPECT_EQ(cfg->KeyData, "KEY");
  EXPECT_EQ(cfg->TlsServerName, "api.internal");
  EXPECT_EQ(cfg->ProxyUrl, "http://proxy:3128");
}

// Impersonation in the kubeconfig reaches every request as its headers;
// without it the requests would carry the identity's own, wider rights.
TEST(ClientConfigTest, ImpersonationBecomesRequestHeaders) {
  TempDir dir;
  const auto path = dir.Write("config", R"(current-context: c
clusters:
- {name: c, cluster: {server: "http://127.0.0.1:1"}}
users:
- name: u
  user:
    token: t
    as: backup-reader
    as-uid: uid-42
    as-groups: [readers, "system:authenticated"]
    as-user-extra:
      scopes.example.com/team: [infra, storage]
contexts:
- {name: c, context: {cluster: c, user: u}}
)");
  LoadOptions o = Isolated(dir);
  o.Kubeconfig = path;
  auto cfg = LoadClientConfig(o);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->ImpersonateUser, "backup-reader");
  EXPECT_EQ(cfg->ImpersonateUID, "uid-42");
  EXPECT_EQ(cfg->ImpersonateGroups, (std::vector<std::string>{"readers", "system:authenticated"}));
  EXPECT_EQ(cfg->ImpersonateExtra.at("scopes.example.com/team"),
            (std::vector<std::string>{"infra", "storage"}));

  std::vector<std::string> heads;
  auto server = testing::TestServer::Start([&](httplib::Server& s) {
    s.Get("/api", [&](const httplib::Request& req, httplib::Response& res) {
      std::string seen;
      for (const auto& [name, value] : req.headers) {
        if (name.starts_with("Impersonate-")) seen += name + ": " + value + "\n";
      }
      heads.push_back(seen);
      res.set_content(R"({"versions":["v1"]})", "application/json");
    });
  });
  cfg->Host = server->URL();
  auto client = HttpClient::New(*cfg);
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE((*client)->Get("/api", "application/json"));
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0],
            "Impersonate-Extra-scopes.example.com%2Fteam: infra\n"
            "Impersonate-Extra-scopes.example.com%2Fteam: storage\n"
            "Impersonate-Group: readers\n"
            "Impersonate-Group: system:authenticated\n"
            "Impersonate-Uid: uid-42\n"
            "Impersonate-User: backup-reader\n");

  // Groups without a user to act as are refused when the client is made.
  cfg->ImpersonateUser.clear();
  EXPECT_FALSE(HttpClient::New(*cfg));
}

TEST(ClientConfigTest, InvalidConfigurations) {
  TempDir dir;
  struct Case {
    std::string name, yaml, context, error;
  } cases[] = {
      {"missing-current", "current-context: gone\n", "",
       "invalid configuration: [context was not found for specified context: gone, cluster has "
       "no server defined]"},
      {"missing-flag-context", "current-context: c\ncontexts: [{name: c, context: {cluster: c}}]\n",
       "other", "context \"other\" does not exist"},
      {"no-server",
       "current-context: c\nclusters: [{name: c, cluster: {insecure-skip-tls-verify: true}}]\n"
       "contexts: [{name: c, context: {cluster: c}}]\n",
       "", "invalid configuration: no server found for cluster \"c\""},
      {"two-methods",
       "current-context: c\nclusters: [{name: c, cluster: {server: 'https://h'}}]\n"
       "users: [{name: u, user: {token: secret-token, username: a, password: secret-pw}}]\n"
       "contexts: [{name: c, context: {cluster: c, user: u}}]\n",
       "",
       "invalid configuration: more than one authentication method found for u; found [token "
       "basicAuth], only one is allowed"},
      {"missing-ca",
       "current-context: c\nclusters: [{name: c, cluster: {server: 'https://h', "
       "certificate-authority: /nonexistent/ca.pem}}]\ncontexts: [{name: c, context: {cluster: "
       "c}}]\n",
       "",
       "invalid configuration: unable to read certificate-authority /nonexistent/ca.pem for c "
       "due to open /nonexistent/ca.pem: no such file or directory"},
      {"v1-exec-needs-mode",
       "current-context: c\nclusters: [{name: c, cluster: {server: 'https://h'}}]\n"
       "users: [{name: u, user: {exec: {apiVersion: client.authentication.k8s.io/v1, command: "
       "p}}}]\n"
       "contexts: [{name: c, context: {cluster: c, user: u}}]\n",
       "",
       "invalid configuration: interactiveMode must be specified for u to use exec "
       "authentication plugin"},
      {"bad-proxy",
       "current-context: c\nclusters: [{name: c, cluster: {server: 'https://h', proxy-url: "
       "'ftp://user:secret-pw@proxy'}}]\ncontexts: [{name: c, context: {cluster: c}}]\n",
       "",
       "invalid configuration: invalid 'proxy-url' \"ftp://user:xxxxx@proxy\" for cluster "
       "\"c\": unsupported scheme \"ftp\", must be http, https, or socks5"},
      {"auth-provider",
       "current-context: c\nclusters: [{name: c, cluster: {server: 'https://h'}}]\n"
       "users: [{name: u, user: {auth-provider: {name: oidc}}}]\n"
       "contexts: [{name: c, context: {cluster: c, user: u}}]\n",
       "",
       "invalid configuration: auth-provider \"oidc\" for u is not supported; configure an "
       "exec credential plugin instead"},
  };
  for (const auto& c : cases) {
    LoadOptions o = Isolated(dir);
    o.Kubeconfig = dir.Write(c.name, c.yaml);
    o.Context = c.context;
    auto cfg = LoadClientConfig(o);
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_EQ(cfg.error().Text(), c.error) << c.name;
    EXPECT_THAT(cfg.error().Text(), Not(HasSubstr("secret"))) << c.name;
  }
}

// The empty configuration falls back to the pod's service account when one is there.
TEST(ClientConfigTest, InClusterFallback) {
  TempDir dir;
  const std::string emptyFile = dir.Write("empty", "");
  const std::string danglingContext = dir.Write(
      "dangling", "current-context: c\ncontexts: [{name: c, context: {cluster: gone}}]\n");
  struct Case {
    std::string name, kubeconfig, host, port;
    bool tokenFile, tokenIsDir, caFile;
    std::string wantHost, error;
  } cases[] = {
      {"no files, no pod", "", "", "", false, false, false, "", kEmptyConfigMessage},
      {"empty file, pod", emptyFile, "10.0.0.1", "443", true, false, true, "https://10.0.0.1:443",
       ""},
      {"context without cluster, pod", danglingContext, "10.0.0.1", "443", true, false, false,
       "https://10.0.0.1:443", ""},
      {"IPv6 service host", "", "fd00::1", "6443", true, false, true, "https://[fd00::1]:6443", ""},
      {"port missing", "", "10.0.0.1", "", true, false, true, "", kEmptyConfigMessage},
      {"token file missing", "", "10.0.0.1", "443", false, false, true, "", kEmptyConfigMessage},
      {"token file is a directory", "", "10.0.0.1", "443", false, true, true, "",
       kEmptyConfigMessage},
  };
  for (const auto& c : cases) {
    TempDir sa;
    LoadOptions o;
    o.Kubeconfig = c.kubeconfig;
    o.ServiceHost = c.host;
    o.ServicePort = c.port;
    o.TokenFile = sa.File("token");
    o.RootCaFile = sa.File("ca.crt");
    o.NamespaceFile = sa.File("namespace");
    if (c.tokenFile) sa.Write("token", "sa-token\n");
    if (c.tokenIsDir) ::mkdir(o.TokenFile.c_str(), 0700);
    if (c.caFile)
      sa.Write("ca.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    sa.Write("namespace", "backups\n");
    auto cfg = LoadClientConfig(o);
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg) << c.name;
      EXPECT_EQ(cfg.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Host, c.wantHost) << c.name;
    EXPECT_EQ(cfg->BearerToken, "sa-token") << c.name;
    EXPECT_EQ(cfg->BearerTokenFile, o.TokenFile) << c.name;
    EXPECT_EQ(!cfg->CaData.empty(), c.caFile) << c.name;
    EXPECT_EQ(cfg->Namespace, "backups") << c.name;
  }
}

// A usable kubeconfig is used even inside a pod; an invalid one is not replaced.
TEST(ClientConfigTest, KubeconfigBeatsInCluster) {
  TempDir dir;
  LoadOptions o = Isolated(dir);
  dir.Write("sa/token", "sa-token");
  o.ServiceHost = "10.0.0.1";
  o.ServicePort = "443";
  o.Kubeconfig = dir.Write("first", kFirst);
  auto cfg = LoadClientConfig(o);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Host, "https://first.example:6443");

  o.Kubeconfig = dir.Write("broken", "current-context: gone\n");
  cfg = LoadClientConfig(o);
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().Text(), HasSubstr("context was not found for specified context: gone"));
}

}  // namespace
}  // namespace cbp::kube
