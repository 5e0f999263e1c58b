// End-to-end tests of the fake server over real sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "fake_apiserver/fake_apiserver.h"
#include "fake_apiserver/tests/test_client.h"
#include "support/build_paths.h"

namespace cbp::fake {
namespace {

using nlohmann::json;
using testing::ClientOptions;
using testing::Reply;
using testing::Request;
using testing::TempDir;

// Protobuf comes first, then JSON metadata, then whole JSON as the last resort. The server cannot
// answer the first, so it must move on to the second and not drop to the third.
constexpr const char* kMetadataListAccept =
    "application/vnd.kubernetes.protobuf;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1,"
    "application/json;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1,application/json";
// The single-object counterpart: the List form above is not servable for a get.
constexpr const char* kMetadataAccept =
    "application/json;as=PartialObjectMetadata;g=meta.k8s.io;v=v1,application/json";
// Asks for a Table in v1, then in v1beta1, then settles for plain JSON.
constexpr const char* kTableAccept =
    "application/json;as=Table;v=v1;g=meta.k8s.io,application/json;as=Table;v=v1beta1;g=meta."
    "k8s.io,application/json";

// On a load failure the test is marked failed and default options are returned, so the caller does
// not read a value that is not there.
ServerOptions TestdataOptions() {
  auto options = FakeApiServer::LoadConfig(cbp::paths::Source("tools/fake_apiserver/testdata/config.yaml"));
  EXPECT_TRUE(options) << options.error().Text();
  return options ? std::move(*options) : ServerOptions{};
}

// Despite its name it does not end the process: a failed start marks the test failed and gives
// null. Callers therefore check the pointer with ASSERT_TRUE before using it.
std::unique_ptr<FakeApiServer> StartOrDie(ServerOptions options) {
  auto server = FakeApiServer::Start(std::move(options));
  EXPECT_TRUE(server) << server.error().Text();
  return server ? std::move(*server) : nullptr;
}

// Turns a list answer into "namespace/name" strings in list order. A cluster-scoped item has no
// namespace and keeps the slash, as in "/premium".
std::vector<std::string> Names(const json& list) {
  std::vector<std::string> out;
  for (const json& item : list["items"]) {
    const json& m = item["metadata"];
    out.push_back(m.value("namespace", "") + "/" + m["name"].get<std::string>());
  }
  return out;
}

// Percent-encodes a query value, leaving only the characters that never need it. Continue tokens
// and selectors need this: "app=web" becomes "app%3Dweb", and a bare '&' or '+' would change the
// query's meaning.
std::string Escape(const std::string& s) {
  std::string out;
  // Taken as unsigned because isalnum is undefined for negative values, which a plain char above
  // 127 can have.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// One plain server over the test fixtures for the read-only tests.
class ServerTest : public ::testing::Test {
 protected:
  // Started once for the whole suite. The smart pointer gives up ownership here and
  // TearDownTestSuite deletes the server.
  static void SetUpTestSuite() { server_ = StartOrDie(TestdataOptions()).release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static Reply Get(const std::string& target, const httplib::Headers& headers = {}) {
    return Request(*server_, target, headers);
  }
  // Shared by every test in the suite, so these tests must not set faults, remove resources or
  // depend on request counts.
  static FakeApiServer* server_;
};
FakeApiServer* ServerTest::server_ = nullptr;

TEST_F(ServerTest, DiscoveryFollowsTheResourceTable) {
  const json api = Get("/api").Json();
  EXPECT_EQ(api["kind"], "APIVersions");
  EXPECT_EQ(api["versions"], json({"v1"}));

  const json apis = Get("/apis").Json();
  EXPECT_EQ(apis["kind"], "APIGroupList");
  // The core group is served under /api and does not appear here, which leaves one group.
  ASSERT_EQ(apis["groups"].size(), 1u);
  const json& g = apis["groups"][0];
  EXPECT_EQ(g["name"], "example.test");
  EXPECT_EQ(g["versions"], json::parse(R"([{"groupVersion":"example.test/v1beta1","version":"v1beta1"},
                                            {"groupVersion":"example.test/v1","version":"v1"}])"));
  // The preferred version is v1 although v1beta1 comes first in the versions list.
  EXPECT_EQ(g["preferredVersion"],
            json::parse(R"({"groupVersion":"example.test/v1","version":"v1"})"));

  const json core = Get("/api/v1").Json();
  EXPECT_EQ(core["kind"], "APIResourceList");
  EXPECT_EQ(core["groupVersion"], "v1");
  // Keyed by name so that the checks on core resources do not depend on their order.
  std::map<std::string, json> byName;
  for (const json& r : core["resources"]) byName[r["name"]] = r;
  ASSERT_TRUE(byName.contains("configmaps"));
  EXPECT_EQ(byName["configmaps"]["kind"], "ConfigMap");
  EXPECT_EQ(byName["configmaps"]["singularName"], "configmap");
  EXPECT_EQ(byName["configmaps"]["namespaced"], true);
  EXPECT_EQ(byName["namespaces"]["namespaced"], false);
  EXPECT_EQ(byName["configmaps"]["shortNames"], json({"cm"}));
  // A resource without short names leaves the field out instead of sending an empty list.
  EXPECT_FALSE(byName["secrets"].contains("shortNames"));
  EXPECT_TRUE(byName.contains("namespaces/status"));
  EXPECT_TRUE(byName.contains("namespaces/finalize"));

  // A version lists only the resources served in it.
  auto names = [](const json& doc) {
    std::vector<std::string> out;
    for (const json& r : doc["resources"]) out.push_back(r["name"]);
    return out;
  };
  // The order is checked too, and a subresource directly follows its resource.
  EXPECT_EQ(names(Get("/apis/example.test/v1").Json()),
            (std::vector<std::string>{"widgets", "widgets/status", "widgetclasses", "gadgets"}));
  EXPECT_EQ(names(Get("/apis/example.test/v1beta1").Json()),
            (std::vector<std::string>{"widgets", "widgets/status"}));
  // Index 3 is the fourth name in the list just checked.
  const json gadgets = Get("/apis/example.test/v1").Json()["resources"][3];
  // Without the list verb a request for the collection is refused; ErrorsAreStatusObjects relies
  // on that for its 405 row.
  EXPECT_EQ(gadgets["verbs"], json({"get"}));

  EXPECT_EQ(Get("/apis/example.test").Json()["kind"], "APIGroup");
  EXPECT_EQ(Get("/version").Json()["major"], "1");
  EXPECT_EQ(Get("/apis/example.test/v2").status, 404);
}

// Newer clients ask for aggregated discovery first and plain JSON last. The first two alternatives
// must be skipped rather than lead to a 406.
TEST_F(ServerTest, AggregatedDiscoveryRequestsGetThePlainForm) {
  const Reply r = Get("/apis", {{"Accept",
                                 "application/json;g=apidiscovery.k8s.io;v=v2;as="
                                 "APIGroupDiscoveryList,application/json;g=apidiscovery.k8s.io;"
                                 "v=v2beta1;as=APIGroupDiscoveryList,application/json"}});
  EXPECT_EQ(r.status, 200);
  // No parameters on the type: they are how a client would recognise the aggregated form.
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Json()["kind"], "APIGroupList");
}

// Seven widgets at three a page give pages of 3, 3 and 1. After the first page 4 remain, after the
// second 1, and the last page carries neither a token nor a count.
TEST_F(ServerTest, PagesThroughAllNamespacesInOrder) {
  std::vector<std::string> seen;
  std::vector<json> pages;
  std::string cont;
  // Follows the tokens as a client would. The limit of 10 pages keeps a token that does not
  // advance from looping forever.
  do {
    std::string target = "/apis/example.test/v1/widgets?limit=3";
    if (!cont.empty()) target += "&continue=" + Escape(cont);
    const Reply r = Get(target);
    ASSERT_EQ(r.status, 200) << r.body;
    pages.push_back(r.Json());
    for (const std::string& n : Names(pages.back())) seen.push_back(n);
    cont = pages.back()["metadata"].value("continue", "");
  } while (!cont.empty() && pages.size() < 10);

  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(seen, (std::vector<std::string>{"ns1/alpha", "ns1/bravo", "ns1/charlie", "ns1/delta",
                                            "ns2/echo", "ns2/foxtrot", "ns3/golf"}));
  EXPECT_EQ(pages[0]["metadata"]["remainingItemCount"], 4);
  EXPECT_EQ(pages[1]["metadata"]["remainingItemCount"], 1);
  EXPECT_FALSE(pages[2]["metadata"].contains("continue"));
  EXPECT_FALSE(pages[2]["metadata"].contains("remainingItemCount"));
  for (const json& p : pages) {
    EXPECT_EQ(p["kind"], "WidgetList");
    EXPECT_EQ(p["apiVersion"], "example.test/v1");
    // Each page reports the same version, which tells the client that the pages belong to one
    // state of the collection.
    EXPECT_EQ(p["metadata"]["resourceVersion"], "4711");
  }
}

// A damaged token is a 400, while a well-formed one for another state of the store is a 410, which
// tells a client to start the list again.
TEST_F(ServerTest, RejectsBadContinueTokens) {
  const json first = Get("/apis/example.test/v1/widgets?limit=2").Json();
  const std::string token = first["metadata"]["continue"];
  std::string flipped = token;
  // Swaps one character for a different letter, whichever it was, so the token keeps its length
  // and alphabet and only its content is wrong.
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  // A token of the right shape for a store at another resource version.
  const std::string stale = "eyJ2IjoibWV0YS5rOHMuaW8vdjEiLCJydiI6NSwic3RhcnQiOiJuczEvYVx1MDAwMCJ9";

  struct Case {
    std::string target;
    int status;
    std::string reason;
  } cases[] = {
      {"/apis/example.test/v1/widgets?limit=2&continue=" + Escape(flipped), 400, "BadRequest"},
      {"/apis/example.test/v1/widgets?limit=2&continue=%21%21%21", 400, "BadRequest"},
      {"/apis/example.test/v1/widgets?limit=2&continue=" + stale, 410, "Expired"},
      // A token from an all-namespaces list does not continue a list in ns2.
      {"/apis/example.test/v1/namespaces/ns2/widgets?limit=2&continue=" + Escape(token), 400,
       "BadRequest"},
      {"/apis/example.test/v1/widgets?limit=two", 400, "BadRequest"},
  };
  // The status line and the code in the Status body must agree, since clients may read either.
  for (const Case& c : cases) {
    const Reply r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    EXPECT_EQ(r.Json()["kind"], "Status");
    EXPECT_EQ(r.Json()["reason"], c.reason) << r.body;
    EXPECT_EQ(r.Json()["code"], c.status);
  }
  // The untouched token still works.
  const Reply ok = Get("/apis/example.test/v1/widgets?limit=2&continue=" + Escape(token));
  // The first page ended after bravo, so the token goes on with the third and fourth widgets. This
  // also shows that the refusals above were due to the changes made to it.
  EXPECT_EQ(Names(ok.Json()), (std::vector<std::string>{"ns1/charlie", "ns1/delta"}));
}

// Filters through the HTTP query, for all namespaces, one namespace and a cluster-scoped type. No
// match gives 200 with an empty list, not an error.
TEST_F(ServerTest, LabelSelectorsFilterListsAndPages) {
  struct Case {
    std::string path, selector;
    std::vector<std::string> names;
  } cases[] = {
      {"/apis/example.test/v1/widgets", "app=web",
       {"ns1/alpha", "ns1/bravo", "ns2/foxtrot", "ns3/golf"}},
      {"/apis/example.test/v1/namespaces/ns1/widgets", "env in (prod),tier!=backend", {"ns1/alpha"}},
      {"/apis/example.test/v1/widgets", "!app", {"ns1/delta"}},
      {"/apis/example.test/v1/widgets", "replicas>5", {"ns2/foxtrot"}},
      {"/apis/example.test/v1/widgets", "example.test/team=blue", {"ns1/alpha"}},
      {"/apis/example.test/v1/widgetclasses", "tier", {"/premium"}},
      {"/api/v1/configmaps", "app=web", {"ns1/settings"}},
      {"/apis/example.test/v1/widgets", "app=nothing", {}},
  };
  for (const Case& c : cases) {
    const Reply r = Get(c.path + "?labelSelector=" + Escape(c.selector));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Names(r.Json()), c.names) << c.selector;
  }

  // Paged one at a time, a filtered list has no empty last page and no
  // remaining count (it would not be exact).
  std::vector<std::string> seen;
  std::string cont;
  int pages = 0;
  do {
    std::string target = "/apis/example.test/v1/widgets?limit=1&labelSelector=app%3Dweb";
    if (!cont.empty()) target += "&continue=" + Escape(cont);
    const json page = Get(target).Json();
    ++pages;
    // The limit counts matching objects, not objects looked at: each page is full even where
    // non-matching widgets lie between two matches. Fatal, as the first name is read below.
    ASSERT_EQ(page["items"].size(), 1u);
    EXPECT_FALSE(page["metadata"].contains("remainingItemCount"));
    seen.push_back(Names(page)[0]);
    // After golf there must be no token although the page was full, or the next round would get an
    // empty page and fail.
    cont = page["metadata"].value("continue", "");
  } while (!cont.empty() && pages < 10);
  EXPECT_EQ(seen, (std::vector<std::string>{"ns1/alpha", "ns1/bravo", "ns2/foxtrot", "ns3/golf"}));

  // Decodes to "app===web": after the == operator a third equals sign stands where a value should
  // be.
  const Reply bad = Get("/apis/example.test/v1/widgets?labelSelector=app%3D%3D%3Dweb");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Json()["reason"], "BadRequest");
  // The parser's own wording must reach the client inside the Status message.
  EXPECT_NE(bad.Json()["message"].get<std::string>().find("found"), std::string::npos);
}

TEST_F(ServerTest, WholeAnswersCarryTheRequestedVersion) {
  // delta is stored as v1beta1; each version serves it as its own.
  for (const std::string v : {"v1", "v1beta1"}) {
    const json list = Get("/apis/example.test/" + v + "/namespaces/ns1/widgets").Json();
    EXPECT_EQ(list["kind"], "WidgetList");
    EXPECT_EQ(list["apiVersion"], "example.test/" + v);
    ASSERT_EQ(list["items"].size(), 4u);
    // Covers all four widgets of ns1, so objects written in the other version are relabelled as
    // well as those already in this one.
    for (const json& item : list["items"]) {
      EXPECT_EQ(item["apiVersion"], "example.test/" + v);
      EXPECT_EQ(item["kind"], "Widget");
      EXPECT_TRUE(item.contains("spec"));
    }
    const json one = Get("/apis/example.test/" + v + "/namespaces/ns1/widgets/delta").Json();
    EXPECT_EQ(one["apiVersion"], "example.test/" + v);
    EXPECT_EQ(one["metadata"]["name"], "delta");
  }
  const json cm = Get("/api/v1/namespaces/ns1/configmaps/settings").Json();
  EXPECT_EQ(cm["apiVersion"], "v1");
  EXPECT_EQ(cm["data"]["mode"], "fast");
  // The status subresource answers with the object, so the status is found one level down and not
  // at the top.
  const json status = Get("/apis/example.test/v1/namespaces/ns2/widgets/echo/status").Json();
  EXPECT_EQ(status["status"]["ready"], true);
  const json cls = Get("/apis/example.test/v1/widgetclasses/premium").Json();
  EXPECT_EQ(cls["kind"], "WidgetClass");
  const json ns = Get("/api/v1/namespaces/ns1").Json();
  EXPECT_EQ(ns["kind"], "Namespace");
  EXPECT_EQ(Get("/api/v1/namespaces/ns1/status").Json()["metadata"]["name"], "ns1");
}

TEST_F(ServerTest, MetadataAnswersCarryOnlyMetadata) {
  const Reply r = Get("/apis/example.test/v1/namespaces/ns1/widgets?limit=2",
                      {{"Accept", kMetadataListAccept}});
  ASSERT_EQ(r.status, 200);
  const json list = r.Json();
  EXPECT_EQ(list["kind"], "PartialObjectMetadataList");
  EXPECT_EQ(list["apiVersion"], "meta.k8s.io/v1");
  EXPECT_TRUE(list["metadata"].contains("continue"));
  ASSERT_EQ(list["items"].size(), 2u);
  // Fetched without an Accept header to get the full object for comparison.
  const json whole = Get("/apis/example.test/v1/namespaces/ns1/widgets/alpha").Json();
  const json& item = list["items"][0];
  EXPECT_EQ(item["kind"], "PartialObjectMetadata");
  EXPECT_EQ(item["apiVersion"], "meta.k8s.io/v1");
  EXPECT_FALSE(item.contains("spec"));
  // The metadata must equal that of the full object, not merely contain a name and a namespace.
  EXPECT_EQ(item["metadata"], whole["metadata"]);

  const json one =
      Get("/apis/example.test/v1/namespaces/ns1/widgets/alpha", {{"Accept", kMetadataAccept}})
          .Json();
  EXPECT_EQ(one["kind"], "PartialObjectMetadata");
  EXPECT_EQ(one["metadata"], whole["metadata"]);

  // Nothing servable: 406.
  const Reply no = Get("/api/v1/namespaces/ns1/configmaps", {{"Accept", "application/yaml"}});
  // Only YAML is offered, with no JSON to fall back on. The refusal itself is still sent as a JSON
  // Status.
  EXPECT_EQ(no.status, 406);
  EXPECT_EQ(no.Json()["reason"], "NotAcceptable");
}

TEST_F(ServerTest, TablesForHumanReadableClients) {
  const json t =
      Get("/apis/example.test/v1/widgets?limit=5", {{"Accept", kTableAccept}}).Json();
  EXPECT_EQ(t["kind"], "Table");
  EXPECT_EQ(t["apiVersion"], "meta.k8s.io/v1");
  EXPECT_EQ(t["columnDefinitions"][0]["name"], "Name");
  // Five of the seven widgets, so the table is a page and must carry a continue token like any
  // other list.
  ASSERT_EQ(t["rows"].size(), 5u);
  // The first cell is the bare name; the namespace is in the metadata object that goes with the
  // row.
  EXPECT_EQ(t["rows"][0]["cells"][0], "alpha");
  EXPECT_EQ(t["rows"][0]["object"]["kind"], "PartialObjectMetadata");
  EXPECT_EQ(t["rows"][0]["object"]["metadata"]["namespace"], "ns1");
  EXPECT_TRUE(t["metadata"].contains("continue"));
}

// Tells three failures apart: an object missing from a known resource, a path that fits no
// resource, and a resource that lacks the method. Only the first names the object. Wrong scope
// counts as an unknown path: a ConfigMap by name without a namespace, or a WidgetClass inside one.
TEST_F(ServerTest, ErrorsAreStatusObjects) {
  struct Case {
    std::string target;
    int code;
    std::string reason, message;
  } cases[] = {
      {"/apis/example.test/v1/namespaces/ns1/widgets/nope", 404, "NotFound",
       R"(widgets.example.test "nope" not found)"},
      {"/api/v1/namespaces/ns1/configmaps/nope", 404, "NotFound", R"(configmaps "nope" not found)"},
      {"/apis/example.test/v1/widgetclasses/nope", 404, "NotFound",
       R"(widgetclasses.example.test "nope" not found)"},
      {"/apis/nothing.test/v1/things", 404, "NotFound",
       "the server could not find the requested resource"},
      {"/api/v1/configmaps/settings", 404, "NotFound",
       "the server could not find the requested resource"},
      {"/apis/example.test/v1/namespaces/ns1/widgetclasses", 404, "NotFound",
       "the server could not find the requested resource"},
      {"/apis/example.test/v1/namespaces/ns1/gadgets", 405, "MethodNotAllowed",
       "the server does not allow this method on the requested resource"},
  };
  for (const Case& c : cases) {
    const Reply r = Get(c.target);
    EXPECT_EQ(r.status, c.code) << c.target;
    const json s = r.Json();
    EXPECT_EQ(s["kind"], "Status");
    EXPECT_EQ(s["apiVersion"], "v1");
    EXPECT_EQ(s["status"], "Failure");
    EXPECT_EQ(s["reason"], c.reason) << c.target;
    // Named groups qualify the resource, as in widgets.example.test, while core resources stand
    // alone, as in configmaps.
    EXPECT_EQ(s["message"], c.message) << c.target;
    EXPECT_EQ(s["code"], c.code);
  }
  const json details = Get("/apis/example.test/v1/namespaces/ns1/widgets/nope").Json()["details"];
  // The kind field holds the plural resource name, not Widget.
  EXPECT_EQ(details, json::parse(R"({"name":"nope","group":"example.test","kind":"widgets"})"));
  // The gadget itself can still be read.
  EXPECT_EQ(Get("/apis/example.test/v1/namespaces/ns1/gadgets/gizmo").status, 200);

  // Collections take creates but no deletes.
  for (const std::string method : {"DELETE"}) {
    const Reply r = Request(*server_, "/api/v1/namespaces/ns1/configmaps", {}, {}, method);
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.Json()["reason"], "MethodNotAllowed");
  }
}

TEST(ServerGzipTest, CompressesBodiesFromTheThresholdForGzipClients) {
  // A list of 100 ConfigMaps: some KiB, far below the default threshold,
  // as a metadata page of 100 items is for a real API server.
  TempDir dir;
  std::string objects;
  for (int i = 0; i < 100; ++i) {
    objects += "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: cm-" + std::to_string(i) +
               ", namespace: big}\ndata: {key: value-" + std::to_string(i) + "}\n";
  }
  const std::string file = dir.Write("cms.yaml", objects);
  // With no threshold given the option is left untouched, so that the server's default is what
  // gets tested.
  auto start = [&](std::optional<std::size_t> gzipMinBytes) {
    ServerOptions options;
    options.resources = {ResourceType{.versions = {"v1"}, .kind = "ConfigMap", .plural = "configmaps"}};
    options.objectFiles = {file};
    if (gzipMinBytes) options.gzipMinBytes = *gzipMinBytes;
    return StartOrDie(std::move(options));
  };
  ClientOptions raw;
  // Keeps the body as it was sent; a client that unpacked it would hide whether it had been
  // compressed, or compressed twice.
  raw.rawBody = true;
  const httplib::Headers gzip = {{"Accept-Encoding", "gzip"}};
  const std::string big = "/api/v1/namespaces/big/configmaps";
  std::string plain;
  {
    auto server = start(std::nullopt);
    ASSERT_TRUE(server);
    const Reply r = Request(*server, big, {}, raw);
    ASSERT_EQ(r.status, 200);
    plain = r.body;
  }
  // Pins the fixture between 8 KiB and the default threshold. If the list outgrew the default, the
  // first case below would no longer test what it says.
  ASSERT_GE(plain.size(), 8192u);
  ASSERT_LT(plain.size(), kGzipMinBytes);

  // The threshold is inclusive: a body of exactly that many bytes is compressed, and with the
  // threshold one byte higher it is not.
  struct Case {
    const char* name;
    std::optional<std::size_t> gzipMinBytes;
    bool compressed;
  } cases[] = {
      {"default threshold (128 KiB)", std::nullopt, false},
      {"threshold at the body's size", plain.size(), true},
      {"threshold one byte above it", plain.size() + 1, false},
  };
  for (const Case& c : cases) {
    auto server = start(c.gzipMinBytes);
    ASSERT_TRUE(server) << c.name;
    // Size alone is not enough: a client that did not ask for gzip gets the plain body in every
    // case.
    const Reply notAsked = Request(*server, big, {}, raw);
    EXPECT_EQ(notAsked.Header("Content-Encoding"), "") << c.name;
    EXPECT_EQ(notAsked.body, plain) << c.name;

    const Reply r = Request(*server, big, gzip, raw);
    ASSERT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.Header("Content-Encoding"), c.compressed ? "gzip" : "") << c.name;
    if (c.compressed) {
      EXPECT_LT(r.body.size(), plain.size()) << c.name;
      // Compressed exactly once: one gunzip gives the plain body back.
      EXPECT_EQ(testing::Gunzip(r.body), plain) << c.name;
    } else {
      EXPECT_EQ(r.body, plain) << c.name;
    }
    // brotli is never used.
    const Reply brOnly = Request(*server, big, {{"Accept-Encoding", "br"}}, raw);
    EXPECT_EQ(brOnly.Header("Content-Encoding"), "") << c.name;
    EXPECT_EQ(brOnly.body, plain) << c.name;
  }
}

TEST_F(ServerTest, ServesConcurrentClients) {
  std::vector<std::thread> threads;
  // The threads only count failures and the main thread makes the one check after joining them.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // Each of the 160 requests must bring exactly 4 of the 7 widgets, so a mixed-up or cut-off
        // answer is caught as well as an error status.
        const Reply r = Get("/apis/example.test/v1/widgets?limit=4");
        if (r.status != 200 || r.Json()["items"].size() != 4) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Tests that change faults or counters get a server of their own.
TEST(ServerFaultTest, InjectsStatusesAfterSomeRequests) {
  ServerOptions options = TestdataOptions();
  const std::string cms = "/api/v1/namespaces/ns1/configmaps";
  // Faults are keyed by path. One request passes before the fault applies, so the first list
  // succeeds and the second gets the 403.
  options.faults[cms] = Fault{.status = 403, .afterRequests = 1};
  auto server = StartOrDie(std::move(options));
  ASSERT_TRUE(server);

  EXPECT_EQ(Request(*server, cms).status, 200);
  // The query differs from the first request, yet the fault still hits and the count goes on,
  // because both go by the path alone.
  const Reply denied = Request(*server, cms + "?limit=1");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.Json()["reason"], "Forbidden");
  // With no message set, the server words the refusal itself from the verb, the resource, the
  // group and the namespace of the request.
  EXPECT_EQ(denied.Json()["message"],
            R"(configmaps is forbidden: User "system:serviceaccount:default:backup-reader" )"
            R"(cannot list resource "configmaps" in API group "" in the namespace "ns1")");
  // Requests answered by a fault are counted like the others.
  EXPECT_EQ(server->RequestCount(cms), 2);

  // A 500 in the middle of paging: the first page passes, the second fails.
  const std::string widgets = "/apis/example.test/v1/widgets";
  // Faults can also be set on a running server, and apply from the next requests on.
  server->SetFault(widgets, Fault{.status = 500, .afterRequests = 1});
  const json first = Request(*server, widgets + "?limit=2").Json();
  ASSERT_TRUE(first["metadata"].contains("continue"));
  const Reply second = Request(
      *server, widgets + "?limit=2&continue=" + Escape(first["metadata"]["continue"]));
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(second.Json()["reason"], "InternalError");

  // Replaces the earlier fault on this path. With afterRequests left out it hits at once, and the
  // given message takes the place of the standard one.
  server->SetFault(widgets, Fault{.status = 404, .message = "gone for now"});
  const Reply gone = Request(*server, widgets);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Json()["message"], "gone for now");

  server->SetFault(widgets, Fault{});  // cleared
  EXPECT_EQ(Request(*server, widgets).status, 200);
  // The two pages, the 404 and the request after clearing. Setting or clearing a fault does not
  // reset the count.
  EXPECT_EQ(server->RequestCount(widgets), 4);
  EXPECT_EQ(server->RequestCount("/never"), 0);
  // Two requests for ConfigMaps and four for widgets.
  EXPECT_EQ(server->TotalRequests(), 6);
  server->ResetCounters();
  EXPECT_EQ(server->RequestCount(widgets), 0);
  EXPECT_EQ(server->TotalRequests(), 0);
}

TEST(ServerFaultTest, DelaysAnswers) {
  auto server = StartOrDie(TestdataOptions());
  ASSERT_TRUE(server);
  // A fault with a delay but no status slows the request down and still gives the normal answer.
  server->SetFault("/api", Fault{.latencyMs = 300});
  const auto start = std::chrono::steady_clock::now();
  const Reply r = Request(*server, "/api");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 200);
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
}

TEST(ServerFaultTest, RejectsBadFaultsAndOptions) {
  ServerOptions badFault = TestdataOptions();
  // A success status is no fault, so the server refuses to start instead of ignoring it.
  badFault.faults["/api"] = Fault{.status = 200};
  EXPECT_FALSE(FakeApiServer::Start(std::move(badFault)));
  ServerOptions certWithoutTls = TestdataOptions();
  // Certificates are exchanged in the TLS handshake, so demanding one without TLS could not work
  // and is refused at start.
  certWithoutTls.requireClientCert = true;
  EXPECT_FALSE(FakeApiServer::Start(std::move(certWithoutTls)));
}

// Removing a resource while serving, as deleting its definition does:
// discovery forgets it, and every request for it, in any version and of any
// method, answers as an unknown path. The rest of its group stays.
TEST(ServerRemoveResourceTest, TheResourceIsGoneFromDiscoveryAndEveryPath) {
  auto server = StartOrDie(TestdataOptions());
  ASSERT_TRUE(server);
  // A complete, valid Widget, so that a 404 for POST or PUT cannot stem from a bad body.
  const std::string widget = R"({"apiVersion":"example.test/v1","kind":"Widget",)"
                             R"("metadata":{"name":"alpha","namespace":"ns1"},"spec":{}})";
  // Shows that the object is served beforehand; otherwise the 404s below would prove nothing.
  ASSERT_EQ(Request(*server, "/apis/example.test/v1/namespaces/ns1/widgets/alpha").status, 200);
  ASSERT_TRUE(server->RemoveResource("example.test", "widgets"));

  // Fetches the discovery document anew on each call, so it shows the state at that moment.
  auto names = [&](const std::string& path) {
    const json doc = Request(*server, path).Json();
    std::vector<std::string> out;
    for (const json& r : doc["resources"]) out.push_back(r["name"]);
    return out;
  };
  EXPECT_EQ(names("/apis/example.test/v1"),
            (std::vector<std::string>{"widgetclasses", "gadgets"}));
  // v1beta1 served widgets alone: the version is gone from the group.
  const json v1 = json::parse(R"({"groupVersion":"example.test/v1","version":"v1"})");
  const json group = Request(*server, "/apis/example.test").Json();
  EXPECT_EQ(group["versions"], json::array({v1}));
  EXPECT_EQ(group["preferredVersion"], v1);
  const json apis = Request(*server, "/apis").Json();
  ASSERT_EQ(apis["groups"].size(), 1u);
  EXPECT_EQ(apis["groups"][0]["versions"], json::array({v1}));

  // Covers reads in both versions, the status subresource and each writing method. The v1beta1
  // discovery path is included because that version has no resources left.
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"GET", "/apis/example.test/v1beta1", ""},
      {"GET", "/apis/example.test/v1/widgets", ""},
      {"GET", "/apis/example.test/v1beta1/namespaces/ns1/widgets?limit=1", ""},
      {"GET", "/apis/example.test/v1/namespaces/ns1/widgets/alpha", ""},
      {"GET", "/apis/example.test/v1/namespaces/ns1/widgets/alpha/status", ""},
      {"POST", "/apis/example.test/v1/namespaces/ns1/widgets", widget},
      {"PUT", "/apis/example.test/v1/namespaces/ns1/widgets/alpha", widget},
      {"PATCH", "/apis/example.test/v1/namespaces/ns1/widgets/alpha", R"({"spec":{"size":2}})"},
      {"DELETE", "/apis/example.test/v1/namespaces/ns1/widgets/alpha", ""},
  };
  for (const Case& c : cases) {
    // A patch is sent with the merge-patch type, so that it is not turned down for its content
    // type instead.
    const Reply r = c.method == "PATCH"
                        ? testing::Send(*server, c.method, c.target, c.body,
                                        "application/merge-patch+json")
                        : testing::Send(*server, c.method, c.target, c.body);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(r.Json()["reason"], "NotFound") << c.method << " " << c.target;
    // The general message, not one like widgets "alpha" not found: the resource itself is unknown,
    // not just the object.
    EXPECT_EQ(r.Json()["message"], "the server could not find the requested resource")
        << c.method << " " << c.target;
  }
  // The group's other resources and other groups' are still served.
  EXPECT_EQ(Request(*server, "/apis/example.test/v1/widgetclasses/standard").status, 200);
  EXPECT_EQ(Request(*server, "/api/v1/namespaces/ns1/configmaps").status, 200);

  // A resource is removed once; one never served cannot be.
  EXPECT_FALSE(server->RemoveResource("example.test", "widgets"));
  EXPECT_FALSE(server->RemoveResource("example.test", "sprockets"));
  // The group is part of the key: widgets in the core group were not served, whatever example.test
  // had.
  EXPECT_FALSE(server->RemoveResource("", "widgets"));

  // The group's last resources go: so does the group.
  ASSERT_TRUE(server->RemoveResource("example.test", "widgetclasses"));
  ASSERT_TRUE(server->RemoveResource("example.test", "gadgets"));
  // The group list itself still answers, with an empty array.
  EXPECT_EQ(Request(*server, "/apis").Json()["groups"], json::array());
  EXPECT_EQ(Request(*server, "/apis/example.test").status, 404);
  EXPECT_EQ(Request(*server, "/apis/example.test/v1").status, 404);
  // A core resource leaves /api/v1.
  ASSERT_TRUE(server->RemoveResource("", "secrets"));
  // Secrets disappear and the other core resources keep their order.
  EXPECT_EQ(names("/api/v1"),
            (std::vector<std::string>{"namespaces", "namespaces/status", "namespaces/finalize",
                                      "configmaps"}));
  EXPECT_EQ(Request(*server, "/api/v1/namespaces/ns1/secrets").status, 404);
}

// Requests in flight while a resource is removed see it whole or not at
// all: a full list, or the unknown path's 404, never anything between.
TEST(ServerRemoveResourceTest, RequestsInFlightSeeTheResourceWholeOrGone) {
  auto server = StartOrDie(TestdataOptions());
  ASSERT_TRUE(server);
  // The full size is taken before any removal, as the measure for each list read by the threads.
  const std::size_t all = Request(*server, "/apis/example.test/v1/widgets").Json()["items"].size();
  ASSERT_GT(all, 0u);
  // Set only after RemoveResource has returned. A reader that sees it true before asking must
  // therefore get a 404.
  std::atomic<bool> removed{false};
  std::atomic<int> bad{0}, gone{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      // Until each reader has seen the removal, and a bounded number of times.
      for (int i = 0; i < 2000; ++i) {
        // Read before the request is sent. Read afterwards, it could be true for a list that was
        // rightly answered before the removal, and a good answer would count as bad.
        const bool after = removed.load();
        const Reply list = Request(*server, "/apis/example.test/v1/widgets");
        // Discovery is asked after the list, and the order matters. Once the list has given a 404,
        // discovery must have forgotten the resource too. The other way round nothing follows,
        // since the removal may fall between the two requests.
        const json doc = Request(*server, "/apis/example.test/v1").Json();
        bool listed = false;
        for (const json& r : doc["resources"]) listed = listed || r["name"] == "widgets";
        if (list.status == 404) {
          if (list.Json()["message"] != "the server could not find the requested resource") ++bad;
          // Each reader adds one here and then stops, so the final 4 means that all of them saw
          // the removal before their rounds ran out.
          ++gone;
          if (listed) ++bad;  // discovery, asked after the list's 404, still names it
          return;
        }
        // Before the removal only a complete list is right: another status, a shorter list or any
        // list after the removal counts as bad.
        if (list.status != 200 || list.Json()["items"].size() != all || after) ++bad;
      }
    });
  }
  // Gives the readers time to get going, so that the removal meets requests under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(server->RemoveResource("example.test", "widgets"));
  removed = true;
  for (auto& t : readers) t.join();
  // Read after the joins, when the counts are final.
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(gone.load(), 4);
}

TEST(ServerAuthTest, BearerTokenIsRequired) {
  ServerOptions options = TestdataOptions();
  options.bearerToken = "s3cret-token";
  auto server = StartOrDie(std::move(options));
  ASSERT_TRUE(server);
  const Reply none = Request(*server, "/api/v1/namespaces/ns1/configmaps");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.Json()["reason"], "Unauthorized");
  ClientOptions wrong;
  // Same length and different only in the case of the last letter, so the token must be compared
  // in full and exactly.
  wrong.token = "s3cret-tokeN";
  // The token is needed for discovery paths as well, not just for objects.
  EXPECT_EQ(Request(*server, "/api", {}, wrong).status, 401);
  ClientOptions right;
  right.token = "s3cret-token";
  EXPECT_EQ(Request(*server, "/api/v1/namespaces/ns1/configmaps", {}, right).status, 200);
}

TEST(ServerTlsTest, ServesHttpsWithItsCaAndClientCertificates) {
  ServerOptions options = TestdataOptions();
  options.tls = true;
  options.bearerToken = "token-1";
  auto server = StartOrDie(std::move(options));
  ASSERT_TRUE(server);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix; the
  // port follows it.
  ASSERT_EQ(server->URL().rfind("https://127.0.0.1:", 0), 0u);
  ASSERT_NE(server->CaPem().find("BEGIN CERTIFICATE"), std::string::npos);

  ClientOptions byToken;
  byToken.caPem = server->CaPem();
  byToken.token = "token-1";
  EXPECT_EQ(Request(*server, "/apis", {}, byToken).status, 200);

  ClientOptions anonymous;
  anonymous.caPem = server->CaPem();
  // The handshake succeeds without a client certificate, and the refusal comes as an HTTP 401.
  // With requireClientCert it would not get that far.
  EXPECT_EQ(Request(*server, "/apis", {}, anonymous).status, 401);

  // A client certificate signed by the CA stands in for the token.
  auto cert = server->IssueClientCertificate("tester");
  ASSERT_TRUE(cert) << cert.error().Text();
  // Built from the options without a token, so only the certificate can let this request in.
  ClientOptions byCert = anonymous;
  byCert.certPem = cert->certPem;
  byCert.keyPem = cert->keyPem;
  EXPECT_EQ(Request(*server, "/apis", {}, byCert).status, 200);

  // Another server's CA cannot verify this one.
  ServerOptions otherOptions = TestdataOptions();
  otherOptions.tls = true;
  auto other = StartOrDie(std::move(otherOptions));
  ASSERT_TRUE(other);
  ClientOptions wrongCa = byToken;
  wrongCa.caPem = other->CaPem();
  // Status 0 means there was no HTTP answer. The token is the right one, so the CA is the only
  // thing that can fail.
  EXPECT_EQ(Request(*server, "/apis", {}, wrongCa).status, 0);
  // Nor does a certificate from the other CA authenticate here.
  auto foreign = other->IssueClientCertificate("intruder");
  ASSERT_TRUE(foreign);
  ClientOptions foreignCert = anonymous;
  foreignCert.certPem = foreign->certPem;
  foreignCert.keyPem = foreign->keyPem;
  // Either outcome is fine, a broken handshake or a 401, as long as the request is not served.
  EXPECT_NE(Request(*server, "/apis", {}, foreignCert).status, 200);
}

// One GET of /api over a new TLS connection to `server`, offering
// `session` for resumption; the session the server left for a later
// connection (its ticket arrives with the answer), or null when the request
// failed. `resumed` tells whether the handshake resumed.
SSL_SESSION* GetOverTls(const FakeApiServer& server, SSL_CTX* ctx, SSL_SESSION* session,
                        bool* resumed) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server.Port()));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  SSL_SESSION* next = nullptr;
  SSL* ssl = SSL_new(ctx);
  // The steps run in order and stop at the first failure. The old session has to be set before
  // SSL_connect, because the client offers it in its first handshake message.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      SSL_set_fd(ssl, fd) == 1 && (session == nullptr || SSL_set_session(ssl, session) == 1) &&
      SSL_connect(ssl) == 1) {
    *resumed = SSL_session_reused(ssl) == 1;
    // The token must match the server's bearerToken, which the calling test sets to "t". Asking
    // for the connection to be closed is what ends the read loop below.
    const std::string request =
        "GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer t\r\n"
        "Connection: close\r\n\r\n";
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    std::string answer;
    char buffer[4096];
    // Reads until the server closes. In TLS 1.3 session tickets arrive after the handshake and are
    // taken in only while reading, so the session must not be fetched before this.
    for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
    // Takes a reference of its own, which outlives SSL_free below. The caller has to release it
    // with SSL_SESSION_free.
    if (answer.starts_with("HTTP/1.1 200")) next = SSL_get1_session(ssl);
    // A connection not shut down cleanly leaves its session unusable.
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  // SSL_set_fd does not hand the socket over to the SSL object, so it is closed separately.
  close(fd);
  return next;
}

// A client may resume its session on a later connection (the server asks
// for client certificates, so its sessions must carry a context for that),
// and the server counts connections, handshakes and resumptions.
TEST(ServerTlsTest, ResumesSessionsAndCountsHandshakes) {
  ServerOptions options = TestdataOptions();
  options.tls = true;
  // The same token that GetOverTls writes into its request.
  options.bearerToken = "t";
  auto server = StartOrDie(std::move(options));
  ASSERT_TRUE(server);
  // The two versions resume in different ways, so each gets a full round of its own against the
  // same server.
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // Equal lower and upper bounds leave the handshake no other version to choose.
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);  // the server closes without an alert
    BIO* bio = BIO_new_mem_buf(server->CaPem().data(), static_cast<int>(server->CaPem().size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    // The store takes its own reference to the certificate, so ours can be freed right after.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
    X509_free(ca);
    BIO_free(bio);

    // The counters keep running across both versions, so each round looks at the difference from
    // its own start.
    const TlsCounters before = server->TlsCounts();
    // Starts out true so that the check for false shows that the first handshake really reported
    // it.
    bool resumed = true;
    SSL_SESSION* first = GetOverTls(*server, ctx, nullptr, &resumed);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(resumed);
    SSL_SESSION* second = GetOverTls(*server, ctx, first, &resumed);
    EXPECT_NE(second, nullptr);
    EXPECT_TRUE(resumed);
    const TlsCounters counted = server->TlsCounts() - before;
    EXPECT_EQ(counted.connections, 2);
    // A resumed handshake is counted as a handshake as well, so there are two in all and one of
    // them resumed.
    EXPECT_EQ(counted.handshakes, 2);
    EXPECT_EQ(counted.resumed, 1);
    SSL_SESSION_free(first);
    SSL_SESSION_free(second);
    SSL_CTX_free(ctx);
  }
  // A server in the clear counts nothing.
  auto plain = StartOrDie(TestdataOptions());
  EXPECT_EQ(Request(*plain, "/api").status, 200);
  EXPECT_EQ(plain->TlsCounts().connections, 0);
}

TEST(ServerTlsTest, RequiredClientCertificates) {
  ServerOptions options = TestdataOptions();
  options.tls = true;
  options.requireClientCert = true;
  auto server = StartOrDie(std::move(options));
  ASSERT_TRUE(server);
  ClientOptions noCert;
  noCert.caPem = server->CaPem();
  // No HTTP answer at all, not a 401: the connection fails before a request can be served.
  EXPECT_EQ(Request(*server, "/api", {}, noCert).status, 0);
  auto cert = server->IssueClientCertificate("tester");
  ASSERT_TRUE(cert);
  ClientOptions withCert = noCert;
  withCert.certPem = cert->certPem;
  withCert.keyPem = cert->keyPem;
  // No bearer token is configured here, so the certificate is all the client needs.
  EXPECT_EQ(Request(*server, "/api", {}, withCert).status, 200);

  auto plain = StartOrDie(TestdataOptions());
  // Without TLS the server has no CA, so it cannot sign a certificate and its CA text is empty.
  EXPECT_FALSE(plain->IssueClientCertificate("x"));
  EXPECT_EQ(plain->CaPem(), "");
}

TEST(ServerKubeconfigTest, WritesAPrivateKubeconfigThatReachesTheServer) {
  ServerOptions options = TestdataOptions();
  options.tls = true;
  options.requireClientCert = true;
  options.bearerToken = "tok";
  auto server = StartOrDie(std::move(options));
  ASSERT_TRUE(server);
  TempDir dir;
  const std::string path = dir.Path() + "/kubeconfig";
  ASSERT_TRUE(server->WriteKubeconfig(path, "ns2"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The file holds the token and a private key, so only its owner may read it. The mask drops the
  // file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  const YAML::Node kc = YAML::LoadFile(path);
  EXPECT_EQ(kc["current-context"].as<std::string>(), "fake-apiserver");
  EXPECT_EQ(kc["clusters"][0]["cluster"]["server"].as<std::string>(), server->URL());
  // A key that is absent gives a node that tests false, so this checks that it is present.
  EXPECT_TRUE(kc["clusters"][0]["cluster"]["certificate-authority-data"]);
  const YAML::Node user = kc["users"][0]["user"];
  EXPECT_EQ(user["token"].as<std::string>(), "tok");
  // The handshake demands a certificate, so the kubeconfig carries one.
  EXPECT_TRUE(user["client-certificate-data"]);
  EXPECT_TRUE(user["client-key-data"]);
  // Taken from the second argument of WriteKubeconfig.
  EXPECT_EQ(kc["contexts"][0]["context"]["namespace"].as<std::string>(), "ns2");

  // Rewriting replaces the file and leaves nothing beside it.
  ASSERT_TRUE(server->WriteKubeconfig(path));
  // Counts the directory's entries: the kubeconfig alone, with no temporary file left over.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(ServerStartTest, StopsAndFreesItsPort) {
  auto server = StartOrDie(TestdataOptions());
  ASSERT_TRUE(server);
  // Noted before stopping, so that the next server can ask for the very same port.
  const int port = server->Port();
  server->Stop();
  // Stopping a second time must do no harm.
  server->Stop();
  EXPECT_EQ(Request(*server, "/api").status, 0);
  ServerOptions again = TestdataOptions();
  again.port = port;
  // Works only if the first server has let go of its port. The first object still exists, so it is
  // Stop and not the destructor that frees it.
  auto second = FakeApiServer::Start(std::move(again));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ((*second)->Port(), port);
  // The port is taken now.
  ServerOptions clash = TestdataOptions();
  clash.port = port;
  // The second server is still running on the port, and the clash must surface as a failed start.
  EXPECT_FALSE(FakeApiServer::Start(std::move(clash)));
}

}  // namespace
}  // namespace cbp::fake
