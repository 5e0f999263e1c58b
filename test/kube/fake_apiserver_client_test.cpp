// The client against the project's fake API server: a kubeconfig written by
// the server, loaded by our loader, used over TLS with a token or a client
// certificate for discovery, paged metadata lists, gets and error answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_apiserver/fake_apiserver.h"
#include "kube/api_client.h"
#include "kube/client_config.h"
#include "kube/connection_pool.h"
#include "kube/http_client.h"
#include "temp_dir.h"

namespace cbp::kube {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

// The empty group is the Kubernetes core API, served under /api/v1; the named groups below are
// served under /apis/GROUP/VERSION.
const GroupVersionResource kSecrets{"", "v1", "secrets"};
const GroupVersionResource kClusters{"cluster.x-k8s.io", "v1beta1", "clusters"};
const GroupVersionResource kMachines{"cluster.x-k8s.io", "v1beta1", "machines"};

// 250 Secrets in ns1 (every other one labelled tier=a), a Cluster with one
// Machine it owns, and the plugin's configuration ConfigMap.
std::string Objects() {
  std::string out;
  // Names run from s1000 to s1249, all of equal length, so their text order is also their numeric
  // order. Even values of i get the label, which makes 125 of the 250. Each document ends with a
  // separator, so the text appended after the loop starts a new one.
  for (int i = 0; i < 250; ++i) {
    out += "apiVersion: v1\nkind: Secret\nmetadata:\n  name: s" + std::to_string(1000 + i) +
           "\n  namespace: ns1\n" + (i % 2 == 0 ? "  labels: {tier: a}\n" : "") +
           "data: {k: dg==}\n---\n";
  }
  out += R"(apiVersion: cluster.x-k8s.io/v1beta1
kind: Cluster
metadata: {name: c1, namespace: ns1, uid: cluster-uid, labels: {env: prod}}
spec: {paused: false, topology: {class: cc, version: v1.30.0}}
---
apiVersion: cluster.x-k8s.io/v1beta1
kind: Machine
metadata:
  name: m1
  namespace: ns1
  ownerReferences:
  - {apiVersion: cluster.x-k8s.io/v1beta1, kind: Cluster, name: c1, uid: cluster-uid, controller: true}
spec: {clusterName: c1}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: plugin-config, namespace: quarrow, labels: {quarrow.io/plugin-config: ""}}
data: {backup-approach: backup-everything}
)";
  return out;
}

fake::ServerOptions Options(const TempDir& dir) {
  fake::ServerOptions o;
  // The discovery check in the first test expects exactly these plural names, so a resource added
  // here has to be added there too. The status subresources must not show up as resources of their
  // own.
  o.resources = {
      {.group = "", .versions = {"v1"}, .kind = "Secret", .plural = "secrets"},
      {.group = "", .versions = {"v1"}, .kind = "ConfigMap", .plural = "configmaps"},
      {.group = "",
       .versions = {"v1"},
       .kind = "Namespace",
       .plural = "namespaces",
       .namespaced = false},
      {.group = "cluster.x-k8s.io",
       .versions = {"v1beta1"},
       .kind = "Cluster",
       .plural = "clusters",
       .subresources = {"status"}},
      {.group = "cluster.x-k8s.io",
       .versions = {"v1beta1"},
       .kind = "Machine",
       .plural = "machines",
       .subresources = {"status"}},
  };
  o.objectFiles = {dir.Write("objects.yaml", Objects())};
  // Applies to each test in the file; a test that wants a token or a client certificate demanded
  // adds that to the returned options.
  o.tls = true;
  return o;
}

// The configuration our loader reads from the kubeconfig the server writes.
ClientConfig ConfigFromKubeconfig(const fake::FakeApiServer& server, const TempDir& dir) {
  // The first test loads this file name again from the same directory to get a configuration it
  // can take the token out of.
  const std::string path = dir.File("kubeconfig");
  auto written = server.WriteKubeconfig(path);
  EXPECT_TRUE(written) << written.error().Text();
  LoadOptions options;
  options.ExplicitPath = path;
  auto cfg = LoadClientConfig(options);
  EXPECT_TRUE(cfg) << cfg.error().Text();
  // ASSERT macros work just in functions returning void, so a failed load is recorded by the
  // EXPECT above and an empty configuration is returned.
  return cfg ? *cfg : ClientConfig{};
}

std::unique_ptr<ApiClient> ClientFromKubeconfig(const fake::FakeApiServer& server,
                                                const TempDir& dir) {
  auto client = ApiClient::New(ConfigFromKubeconfig(server, dir));
  EXPECT_TRUE(client) << client.error().Text();
  return std::move(*client);
}

TEST(FakeApiServerClientTest, ReadsTheClusterOverTlsWithAToken) {
  TempDir dir;
  fake::ServerOptions options = Options(dir);
  // The test does not hand the token to the client itself; it can get there through the kubeconfig
  // the server writes and the loader reads.
  options.bearerToken = "fake-token";
  auto server = fake::FakeApiServer::Start(options);
  ASSERT_TRUE(server) << server.error().Text();
  auto client = ClientFromKubeconfig(**server, dir);

  auto lists = client->ServerPreferredResources();
  ASSERT_TRUE(lists) << lists.error().Text();
  // Regrouped by group and version into sets, so the order in which discovery returns them does
  // not matter.
  std::map<std::string, std::set<std::string>> got;
  for (const auto& l : *lists) {
    for (const auto& r : l.Resources) got[l.GroupVersion].insert(r.Name);
  }
  EXPECT_EQ(got["v1"], (std::set<std::string>{"configmaps", "namespaces", "secrets"}));
  EXPECT_EQ(got["cluster.x-k8s.io/v1beta1"], (std::set<std::string>{"clusters", "machines"}));

  ListOptions page;
  page.Limit = 100;
  std::vector<std::size_t> sizes;
  std::set<std::string> names;
  do {
    auto result = client->ListMetadata(kSecrets, "ns1", page);
    ASSERT_TRUE(result) << result.error().Text();
    sizes.push_back(result->Items.size());
    for (const auto& m : result->Items) names.insert(m.Name);
    // Passes the server's continue token back to ask for the next page; an empty one means the
    // list is complete.
    page.Continue = result->Continue;
  } while (!page.Continue.empty());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  // 250 distinct names over three pages: no item was left out or delivered twice at a page
  // boundary.
  EXPECT_EQ(names.size(), 250u);

  ListOptions selected;
  // An empty namespace lists across all namespaces. The selector matches the Secrets with even i,
  // from 0 to 248, which is 125.
  selected.LabelSelector = "tier in (a)";
  auto tierA = client->ListMetadata(kSecrets, "", selected);
  ASSERT_TRUE(tierA) << tierA.error().Text();
  EXPECT_EQ(tierA->Items.size(), 125u);

  // page can be used again because the loop above left its Continue empty, so this starts a new
  // list.
  auto machines = client->ListMetadata(kMachines, "ns1", page);
  ASSERT_TRUE(machines) << machines.error().Text();
  ASSERT_EQ(machines->Items.size(), 1u);
  ASSERT_EQ(machines->Items[0].OwnerReferences.size(), 1u);
  EXPECT_EQ(machines->Items[0].OwnerReferences[0].UID, "cluster-uid");
  EXPECT_TRUE(machines->Items[0].OwnerReferences[0].Controller);

  // Whole lists that build only some members of each object: the ones
  // named, and of the metadata the name, namespace and UID. Paging reads on.
  const std::string_view specOnly[] = {"spec"};
  ListOptions whole;
  whole.Limit = 100;
  std::size_t secrets = 0;
  do {
    auto result = client->List(kSecrets, "ns1", whole, specOnly);
    ASSERT_TRUE(result) << result.error().Text();
    for (const auto& item : result->Items) {
      // A Secret has no spec, so asking for spec leaves metadata as the single member of each
      // item.
      EXPECT_EQ(item.size(), 1u) << item.dump();  // no data, no type
      // The three are name, namespace and UID. Half of these Secrets have labels, which would make
      // it four.
      EXPECT_EQ(item["metadata"].size(), 3u) << item.dump();  // no labels
      EXPECT_EQ(item["metadata"]["namespace"], "ns1");
    }
    secrets += result->Items.size();
    whole.Continue = result->Continue;
  } while (!whole.Continue.empty());
  EXPECT_EQ(secrets, 250u);
  // The same list with and without the member filter: the filtered object must agree with the full
  // one in what it keeps, and lack the owner reference that the Machine does have.
  auto kept = client->List(kMachines, "ns1", {}, specOnly);
  auto full = client->List(kMachines, "ns1", {});
  ASSERT_TRUE(kept && full);
  ASSERT_EQ(kept->Items.size(), 1u);
  EXPECT_EQ(kept->Items[0]["spec"], full->Items[0]["spec"]);
  EXPECT_FALSE(kept->Items[0]["metadata"].contains("ownerReferences"));
  EXPECT_EQ(kept->Items[0]["metadata"]["uid"], full->Items[0]["metadata"]["uid"]);

  auto secret = client->GetMetadata(kSecrets, "ns1", "s1000");
  ASSERT_TRUE(secret) << secret.error().Text();
  // s1000 comes from i = 0, which is even and therefore labelled.
  EXPECT_EQ(secret->Labels, (StringPairs{{"tier", "a"}}));

  auto cluster = client->Get(kClusters, "ns1", "c1");
  ASSERT_TRUE(cluster) << cluster.error().Text();
  EXPECT_EQ((*cluster)["spec"]["topology"]["class"], "cc");

  // A selector that is just a key matches objects that carry the label, whatever its value. The
  // result has one entry of key and value pairs for each ConfigMap found, here one.
  auto data = client->ListConfigMapData("quarrow", "quarrow.io/plugin-config");
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(*data, (std::vector<StringPairs>{{{"backup-approach", "backup-everything"}}}));

  auto missing = client->GetMetadata(kSecrets, "ns1", "nope");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("not found"));

  // Without the token the server refuses.
  LoadOptions load;
  load.ExplicitPath = dir.File("kubeconfig");
  auto cfg = LoadClientConfig(load);
  // Host and CA stay as loaded, so the missing token is the one difference from the client that
  // worked.
  cfg->BearerToken.clear();
  auto anonymous = ApiClient::New(*cfg);
  auto refused = (*anonymous)->ListMetadata(kSecrets, "ns1", page);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), Not(HasSubstr("fake-token")));
}

TEST(FakeApiServerClientTest, ErrorAnswers) {
  TempDir dir;
  auto server = fake::FakeApiServer::Start(Options(dir));
  ASSERT_TRUE(server) << server.error().Text();
  auto client = ClientFromKubeconfig(**server, dir);
  // Faults are set by request path, so this has to be the path the client builds for kMachines in
  // ns1.
  const std::string machines = "/apis/cluster.x-k8s.io/v1beta1/namespaces/ns1/machines";
  // The cases without a message expect general wording for the status; the 403 case expects the
  // server's own message to come through.
  struct Case {
    int status;
    std::string message, want;
  } cases[] = {
      {404, "", "the server could not find the requested resource"},
      {405, "", "the server does not allow this method on the requested resource"},
      {403, "machines.cluster.x-k8s.io is forbidden: no",
       "machines.cluster.x-k8s.io is forbidden: no"},
  };
  for (const auto& c : cases) {
    (*server)->SetFault(machines, {.status = c.status, .message = c.message});
    auto list = client->ListMetadata(kMachines, "ns1", {});
    ASSERT_FALSE(list) << c.status;
    EXPECT_THAT(list.error().Text(), HasSubstr(c.want)) << c.status;
  }
  (*server)->SetFault("/apis/cluster.x-k8s.io/v1beta1", {.status = 503});
  // One group version answers 503 while v1 has no fault set. The call must fail and name the group
  // version, and not return a shorter list that looks complete.
  auto lists = client->ServerPreferredResources();
  ASSERT_FALSE(lists);
  EXPECT_THAT(lists.error().Text(),
              HasSubstr("unable to retrieve the complete list of server APIs: "
                        "cluster.x-k8s.io/v1beta1: "));
}

TEST(FakeApiServerClientTest, ClientCertificate) {
  TempDir dir;
  fake::ServerOptions options = Options(dir);
  options.requireClientCert = true;
  auto server = fake::FakeApiServer::Start(options);
  ASSERT_TRUE(server) << server.error().Text();
  auto cert = (*server)->IssueClientCertificate("backup-plugin");
  ASSERT_TRUE(cert) << cert.error().Text();
  // Built by hand and not from a kubeconfig, so that the same host and CA can be tried first
  // without a certificate and then with one.
  ClientConfig cfg;
  cfg.Host = (*server)->URL();
  cfg.CaData = (*server)->CaPem();
  auto without = ApiClient::New(cfg);
  // Checks that the call fails but not how, so a refusal in the handshake and a refusal in the
  // answer both pass.
  EXPECT_FALSE((*without)->ListMetadata(kSecrets, "ns1", {}));
  cfg.CertData = cert->certPem;
  cfg.KeyData = cert->keyPem;
  auto with = ApiClient::New(cfg);
  auto list = (*with)->ListMetadata(kSecrets, "ns1", {});
  ASSERT_TRUE(list) << list.error().Text();
  // No limit was set, so the whole list arrives in one result.
  EXPECT_EQ(list->Items.size(), 250u);
}

// Clients of one server share its TLS context: after the first full
// handshake, the connections of later clients resume the session the
// server handed out. A client with another certificate (another identity)
// does not.
TEST(FakeApiServerClientTest, LaterConnectionsResumeTheServersSession) {
  TempDir dir;
  auto server = fake::FakeApiServer::Start(Options(dir));
  ASSERT_TRUE(server) << server.error().Text();
  auto cert = (*server)->IssueClientCertificate("backup-plugin");
  auto other = (*server)->IssueClientCertificate("another-identity");
  ASSERT_TRUE(cert && other);
  ClientConfig cfg;
  cfg.Host = (*server)->URL();
  cfg.CaData = (*server)->CaPem();
  cfg.CertData = cert->certPem;
  cfg.KeyData = cert->keyPem;
  // Makes a new client for each call and destroys it on return, so a session resumed in a later
  // call must have been kept outside the client.
  auto get = [](const ClientConfig& c) {
    auto client = HttpClient::New(c);
    EXPECT_TRUE(client) << client.error().Text();
    auto answer = (*client)->Get("/api/v1/namespaces/ns1/secrets?limit=1", "application/json");
    EXPECT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer ? answer->Status : 0, 200);
    // With exactly one connection for each client, the returned number of resumed sessions can be
    // just 0 or 1.
    EXPECT_EQ((*client)->ConnectionsOpened(), 1);
    return (*client)->SessionsResumed();
  };
  // The first connection to this server has no earlier session to resume.
  EXPECT_EQ(get(cfg), 0);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(get(cfg), 1) << k;
  cfg.CertData = other->certPem;
  cfg.KeyData = other->keyPem;
  // Host and CA are unchanged and the key pair alone differs. A resumed session carries the
  // identity of its first handshake, so resuming here would make the second client act as the
  // first.
  EXPECT_EQ(get(cfg), 0);
}

// With KeepConnection, a client's connection serves the next client of the
// same server, which neither connects nor makes a handshake. A client that
// keeps none (an extra connection of a call) opens its own, resuming the
// session; a server on another port gets a connection of its own.
TEST(FakeApiServerClientTest, AKeptConnectionServesTheNextClient) {
  // The pool belongs to the process, so connections left by earlier tests would otherwise change
  // the counts.
  ConnectionPool::Process().Clear();
  TempDir dir;
  auto server = fake::FakeApiServer::Start(Options(dir));
  ASSERT_TRUE(server) << server.error().Text();
  ClientConfig cfg;
  cfg.Host = (*server)->URL();
  cfg.CaData = (*server)->CaPem();
  cfg.KeepConnection = true;
  struct Opened {
    long connections, resumed;
  };
  auto get = [](const ClientConfig& c, bool keeps) -> Opened {
    auto client = HttpClient::New(c);
    EXPECT_TRUE(client) << client.error().Text();
    // Has to be set before the request, because it decides whether the request may use a kept
    // connection.
    if (!keeps) (*client)->SetKeepsConnection(false);
    auto answer = (*client)->Get("/api/v1/namespaces/ns1/secrets?limit=1", "application/json");
    EXPECT_TRUE(answer) << answer.error().Text();
    return {(*client)->ConnectionsOpened(), (*client)->SessionsResumed()};
  };
  // The pool was just emptied, so the first client has to connect; it leaves its connection for
  // the next one.
  EXPECT_EQ(get(cfg, true).connections, 1);
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(get(cfg, true).connections, 0);
    // This client must not take the pooled connection although one is there. The second round,
    // again with 0 connections opened, shows that the pooled one is still usable afterwards.
    const Opened extra = get(cfg, false);
    EXPECT_EQ(extra.connections, 1);
    EXPECT_EQ(extra.resumed, 1);
  }
  auto another = fake::FakeApiServer::Start(Options(dir));
  ASSERT_TRUE(another) << another.error().Text();
  ClientConfig anotherCfg = cfg;
  anotherCfg.Host = (*another)->URL();
  anotherCfg.CaData = (*another)->CaPem();
  EXPECT_EQ(get(anotherCfg, true).connections, 1);
  // The first server's connection must survive the use of the second: the pool keeps them apart
  // and does not replace one with the other.
  EXPECT_EQ(get(cfg, true).connections, 0);
  // Both servers stop when the test ends, so their connections must not stay behind for later
  // tests in the same process.
  ConnectionPool::Process().Clear();
}

// A gzip body that inflates beyond the limit fails; the process never holds
// more than the limit.
TEST(FakeApiServerClientTest, GzipBombFailsAtTheLimit) {
  TempDir dir;
  auto server = fake::FakeApiServer::Start(Options(dir));
  ASSERT_TRUE(server) << server.error().Text();
  // The fault and the request share this path; if they differed, the client would get the ordinary
  // list and the test would fail.
  const std::string path = "/api/v1/namespaces/ns1/secrets";
  (*server)->SetFault(path, fake::Fault{.disconnect = fake::Disconnect::kGzipBomb});
  auto client = HttpClient::New(ConfigFromKubeconfig(**server, dir));
  ASSERT_TRUE(client) << client.error().Text();
  auto response = (*client)->Get(path, "application/json");
  ASSERT_FALSE(response);
  // 134217728 bytes is 128 MiB, 128 * 1024 * 1024. The number is part of the compared text, so
  // changing the limit means changing it here as well.
  EXPECT_EQ(response.error().Text(),
            "Get \"" + (*server)->URL() + path + "\": gzip: the answer inflates to more than 134217728 bytes");
}

}  // namespace
}  // namespace cbp::kube
