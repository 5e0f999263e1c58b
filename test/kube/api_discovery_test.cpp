#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "kube/api_client.h"
#include "kube/discovery.h"
#include "test_server.h"

namespace cbp::kube {
namespace {

using testing::TestServer;

constexpr const char* kJson = "application/json";

std::string Resource(const std::string& name, const std::string& kind, bool namespaced = true,
                     const std::string& extra = "") {
  return R"({"name":")" + name + R"(","singularName":"","namespaced":)" +
         (namespaced ? "true" : "false") + R"(,"kind":")" + kind +
         R"(","verbs":["create","delete","get","list"])" + extra + "}";
}

std::string ResourceList(const std::string& gv, const std::vector<std::string>& resources) {
  std::string joined;
  for (const auto& r : resources) joined += std::string(joined.empty() ? "" : ",") + r;
  return R"({"kind":"APIResourceList","apiVersion":"v1","groupVersion":")" + gv +
         R"(","resources":[)" + joined + "]}";
}

std::string Group(const std::string& name, const std::vector<std::string>& versions,
                  const std::string& preferred) {
  std::string vs;
  for (const auto& v : versions) {
    vs += std::string(vs.empty() ? "" : ",") + R"({"groupVersion":")" + name + "/" + v +
          R"(","version":")" + v + R"("})";
  }
  return R"({"name":")" + name + R"(","versions":[)" + vs + R"(],"preferredVersion":)" +
         R"({"groupVersion":")" + name + "/" + preferred + R"(","version":")" + preferred +
         R"("}})";
}

// A server with the core group and three named groups; `overrides` replace
// answers by path with a status (and empty body).
std::unique_ptr<TestServer> DiscoveryServer(std::map<std::string, int> overrides = {}) {
  std::map<std::string, std::string> docs = {
      {"/api", R"({"kind":"APIVersions","versions":["v1"],"serverAddressByClientCIDRs":[]})"},
      {"/api/v1", ResourceList("v1", {Resource("pods", "Pod"), Resource("pods/status", "Pod"),
                                      Resource("namespaces", "Namespace", false),
                                      Resource("secrets", "Secret")})},
      {"/apis", R"({"kind":"APIGroupList","apiVersion":"v1","groups":[)" +
                    Group("example.com", {"v2", "v1"}, "v2") + "," +
                    Group("other.io", {"v1beta1", "v1"}, "v1") + "," +
                    Group("empty.io", {"v1"}, "v1") + "]}"},
      // widgets is in both versions (v2 preferred); gadgets only in the non-preferred v1.
      {"/apis/example.com/v2",
       ResourceList("example.com/v2",
                    {Resource("widgets", "Widget"), Resource("widgets/status", "Widget")})},
      {"/apis/example.com/v1",
       ResourceList("example.com/v1", {Resource("gadgets", "Gadget", true,
                                                R"(,"group":"example.com","version":"v1")"),
                                       Resource("widgets", "Widget")})},
      // things is preferred in v1 although v1beta1 comes first; oldthings only in v1beta1.
      {"/apis/other.io/v1beta1",
       ResourceList("other.io/v1beta1",
                    {Resource("things", "Thing"), Resource("oldthings", "OldThing", false)})},
      {"/apis/other.io/v1", ResourceList("other.io/v1", {Resource("things", "Thing")})},
      {"/apis/empty.io/v1", ResourceList("empty.io/v1", {Resource("x/status", "X")})},
  };
  return TestServer::Start([docs, overrides](httplib::Server& s) {
    for (const auto& [path, body] : docs) {
      s.Get(path, [path, body, overrides](const httplib::Request&, httplib::Response& res) {
        if (auto it = overrides.find(path); it != overrides.end()) {
          res.status = it->second;
          return;
        }
        res.set_content(body, kJson);
      });
    }
  });
}

std::vector<std::string> Names(const APIResourceList& list) {
  std::vector<std::string> names;
  for (const auto& r : list.Resources) names.push_back(r.Name);
  return names;
}

std::unique_ptr<ApiClient> Client(const TestServer& server) {
  ClientConfig cfg;
  cfg.Host = server.URL();
  return std::move(*ApiClient::New(cfg));
}

TEST(DiscoveryTest, EachResourceOnceInItsPreferredVersion) {
  auto server = DiscoveryServer();
  auto client = Client(*server);
  auto lists = client->ServerPreferredResources();
  ASSERT_TRUE(lists) << lists.error().Text();
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (const auto& l : *lists) got.emplace_back(l.GroupVersion, Names(l));
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"v1", {"pods", "namespaces", "secrets"}},
      {"example.com/v2", {"widgets"}},
      {"example.com/v1", {"gadgets"}},
      {"other.io/v1beta1", {"oldthings"}},
      {"other.io/v1", {"things"}},
  };
  EXPECT_EQ(got, want);
  const APIResource& namespaces = (*lists)[0].Resources[1];
  EXPECT_FALSE(namespaces.Namespaced);
  EXPECT_EQ(namespaces.Kind, "Namespace");
  EXPECT_EQ(namespaces.Verbs, (std::vector<std::string>{"create", "delete", "get", "list"}));
  EXPECT_EQ(namespaces.Group, "");
  const APIResource& gadgets = (*lists)[2].Resources[0];
  EXPECT_EQ(gadgets.Group, "example.com");
  EXPECT_EQ(gadgets.Version, "v1");
  // One connection for all eight documents.
  EXPECT_EQ(client->RequestCount(), 8);
  EXPECT_EQ(server->Connections(), 1u);
}

TEST(DiscoveryTest, FailingGroupVersionsFailTheCall) {
  struct Case {
    std::map<std::string, int> overrides;
    std::string error;
  } cases[] = {
      {{{"/apis/other.io/v1", 500}},
       "unable to retrieve the complete list of server APIs: other.io/v1: an error on the server "
       "(\"unknown\") has prevented the request from succeeding"},
      {{{"/apis/other.io/v1", 503}, {"/apis/example.com/v1", 404}},
       "unable to retrieve the complete list of server APIs: example.com/v1: the server could not "
       "find the requested resource, other.io/v1: the server is currently unable to handle the "
       "request"},
      {{{"/apis", 500}},
       "an error on the server (\"unknown\") has prevented the request from succeeding"},
  };
  for (const auto& c : cases) {
    auto server = DiscoveryServer(c.overrides);
    auto lists = Client(*server)->ServerPreferredResources();
    ASSERT_FALSE(lists) << c.error;
    EXPECT_EQ(lists.error().Text(), c.error);
  }
}

// Names from discovery become request paths: a name that could steer a
// request elsewhere fails discovery before any request uses it.
TEST(DiscoveryTest, NamesThatAreNotPathNamesFailDecoding) {
  struct Case {
    std::string name;
    Result<std::vector<APIGroup>> groups;
    Result<APIResourceList> resources;
    std::string error;
  } cases[] = {
      {"group", DecodeAPIGroupList(R"({"groups":[{"name":"../secrets","versions":[]}]})"),
       DecodeAPIResourceList(ResourceList("apps/v1", {Resource("deployments", "Deployment")})),
       R"(decoding APIGroupList: groups[0].name: "../secrets" is not a valid name)"},
      {"group version",
       DecodeAPIGroupList(R"({"groups":[{"name":"x.io","versions":[{"groupVersion":"x.io/v1?watch=1","version":"v1"}]}]})"),
       DecodeAPIResourceList(ResourceList("apps/v1", {})),
       R"(decoding APIGroupList: groups[0].versions[0].groupVersion: "x.io/v1?watch=1" is not a valid name)"},
      {"resource", DecodeAPIGroupList(R"({"groups":[]})"),
       DecodeAPIResourceList(ResourceList("apps/v1", {Resource("deployments/../../../api/v1/secrets", "Secret")})),
       R"(decoding APIResourceList: resources[0].name: "deployments/../../../api/v1/secrets" is not a valid name)"},
      {"resource list group version", DecodeAPIGroupList(R"({"groups":[]})"),
       DecodeAPIResourceList(ResourceList("apps/V1", {})),
       R"(decoding APIResourceList: groupVersion: "apps/V1" is not a valid name)"},
  };
  for (const auto& c : cases) {
    const Error* error = !c.groups ? &c.groups.error() : !c.resources ? &c.resources.error() : nullptr;
    ASSERT_NE(error, nullptr) << c.name;
    EXPECT_EQ(error->Text(), c.error) << c.name;
  }
  // What real servers publish passes: the core group, sub-resources.
  EXPECT_TRUE(DecodeAPIResourceList(ResourceList("v1", {Resource("pods/log", "Pod")})));
  EXPECT_TRUE(DecodeAPIGroupList(R"({"groups":[{"name":"apps","versions":[{"groupVersion":"apps/v1","version":"v1"}]}]})"));
}

TEST(DiscoveryTest, HiddenGroupListsAreEmpty) {
  // A 404 or 403 for /apis or /api means that part serves nothing; a 404 for
  // the core version document is an empty core group.
  auto server = DiscoveryServer({{"/apis", 403}, {"/api/v1", 404}});
  auto lists = Client(*server)->ServerPreferredResources();
  ASSERT_TRUE(lists) << lists.error().Text();
  EXPECT_TRUE(lists->empty());
}

}  // namespace
}  // namespace cbp::kube
