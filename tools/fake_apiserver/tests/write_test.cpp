// Writes on the fake server over real sockets: create, update, patches,
// delete, what reads see afterwards, method-bound faults and the garbage
// collector.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_apiserver/fake_apiserver.h"
#include "fake_apiserver/tests/test_client.h"
#include "support/build_paths.h"

namespace cbp::fake {
namespace {

using nlohmann::json;
using testing::Reply;
using testing::Send;

// The tests pass these as the Content-Type of a PATCH, which decides how the server reads the
// body: as an object to merge or as a list of operations.
constexpr const char* kMergePatch = "application/merge-patch+json";
constexpr const char* kJsonPatch = "application/json-patch+json";
constexpr const char* kConfigMaps = "/api/v1/namespaces/ns1/configmaps";
// The widget most tests write to. In the fixtures it starts with spec.size 3 and generation 1,
// which the expected values below build on.
constexpr const char* kAlpha = "/apis/example.test/v1/namespaces/ns1/widgets/alpha";

// Starts a server and hands its ownership to the caller. A failed start is recorded with its error
// text and gives null; EXPECT is used because ASSERT works only in functions that return void.
std::unique_ptr<FakeApiServer> StartOrDie(ServerOptions options) {
  auto server = FakeApiServer::Start(std::move(options));
  EXPECT_TRUE(server) << server.error().Text();
  return server ? std::move(*server) : nullptr;
}

// The fake server's own fixtures (widgets, configmaps, namespaces).
std::unique_ptr<FakeApiServer> StartTestdata() {
  // Each call loads the config again and starts a server of its own, so a test begins from the
  // fixtures whatever other tests wrote.
  auto options =
      FakeApiServer::LoadConfig(cbp::paths::Source("tools/fake_apiserver/testdata/config.yaml"));
  EXPECT_TRUE(options) << options.error().Text();
  return StartOrDie(options ? std::move(*options) : ServerOptions{});
}

// An empty server with ConfigMaps, Cluster API Clusters in two versions and
// ClusterResourceSetBindings, as a restore target is.
ServerOptions ClusterTableOptions() {
  // The garbage collector settings keep their defaults here; the collector tests switch them on in
  // the returned options before starting the server.
  ServerOptions o;
  o.resources = {
      {.group = "", .versions = {"v1"}, .kind = "ConfigMap", .plural = "configmaps"},
      {.group = "cluster.x-k8s.io", .versions = {"v1beta2", "v1beta1"}, .kind = "Cluster",
       .plural = "clusters", .subresources = {"status"}},
      {.group = "addons.cluster.x-k8s.io", .versions = {"v1beta2"},
       .kind = "ClusterResourceSetBinding", .plural = "clusterresourcesetbindings"},
  };
  return o;
}

// Builds a minimal ConfigMap without a namespace, so the namespace in the request path has to
// supply it.
json ConfigMap(const std::string& name, const json& owners = json::array()) {
  json cm{{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}}},
          {"data", {{"k", "v"}}}};
  // With no owners the field is left out altogether rather than sent as an empty list.
  if (!owners.empty()) cm["metadata"]["ownerReferences"] = owners;
  return cm;
}

// The owner is a v1 ConfigMap. Since the server assigns uids itself, a made-up uid such as "gone"
// matches no object.
json OwnerRef(const std::string& name, const std::string& uid) {
  return {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", name}, {"uid", uid}};
}

// Posts to the collection path, not the object's own path; the name travels in the body.
Reply Create(const FakeApiServer& s, const std::string& collection, const json& obj) {
  return Send(s, "POST", collection, obj.dump());
}

// Keeps the order of the list, so comparing the result with a vector also checks how the server
// sorts.
std::vector<std::string> Names(const json& list) {
  std::vector<std::string> out;
  for (const json& item : list["items"]) out.push_back(item["metadata"]["name"]);
  return out;
}

TEST(WriteTest, CreateAssignsServerFieldsAndReadsSeeTheObject) {
  auto server = StartTestdata();
  // The collection's version before any write, as the lower bound for the version the create must
  // assign.
  const std::string before = Send(*server, "GET", kConfigMaps).Json()["metadata"]["resourceVersion"];

  json cm = ConfigMap("fresh");
  // Both values are the server's to assign. The create must still succeed, with the uid replaced
  // and the resourceVersion moved past the one the list had before.
  cm["metadata"]["uid"] = "chosen-by-client";
  cm["metadata"]["resourceVersion"] = "1";
  const Reply created = Create(*server, kConfigMaps, cm);
  ASSERT_EQ(created.status, 201) << created.body;
  const json obj = created.Json();
  const json& meta = obj["metadata"];
  EXPECT_EQ(obj["apiVersion"], "v1");
  EXPECT_EQ(obj["kind"], "ConfigMap");
  EXPECT_EQ(meta["namespace"], "ns1");
  EXPECT_NE(meta["uid"], "chosen-by-client");
  // The length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(meta["uid"].get<std::string>().size(), 36u);
  EXPECT_EQ(meta["generation"], 1);
  // Compared as numbers, because as strings "10" would sort before "9".
  EXPECT_GT(std::stoll(meta["resourceVersion"].get<std::string>()), std::stoll(before));
  EXPECT_TRUE(meta["creationTimestamp"].is_string());
  EXPECT_EQ(obj["data"], json({{"k", "v"}}));

  // Another object gets another uid and a later resourceVersion.
  const json second = Create(*server, kConfigMaps, ConfigMap("fresh2")).Json();
  EXPECT_NE(second["metadata"]["uid"], meta["uid"]);
  EXPECT_GT(std::stoll(second["metadata"]["resourceVersion"].get<std::string>()),
            std::stoll(meta["resourceVersion"].get<std::string>()));

  // A read must give back exactly what the create answered, server-assigned fields included.
  EXPECT_EQ(Send(*server, "GET", std::string(kConfigMaps) + "/fresh").Json(), obj);
  // Goes through Request because Send has no way to set an Accept header. The header asks for the
  // object's metadata alone.
  const json partial =
      testing::Request(*server, std::string(kConfigMaps) + "/fresh",
                       {{"Accept", "application/json;as=PartialObjectMetadata;g=meta.k8s.io;v=v1"}})
          .Json();
  EXPECT_EQ(partial["kind"], "PartialObjectMetadata");
  EXPECT_EQ(partial["metadata"]["uid"], meta["uid"]);
  const json list = Send(*server, "GET", kConfigMaps).Json();
  // The two new objects come sorted by name among the two fixtures, not appended in order of
  // creation.
  EXPECT_EQ(Names(list), (std::vector<std::string>{"fresh", "fresh2", "kube-root-ca.crt", "settings"}));
  // The list carries the version of the latest write, which was the create of "fresh2".
  EXPECT_EQ(list["metadata"]["resourceVersion"], second["metadata"]["resourceVersion"]);

  // The body is valid, so the name already in use is the sole ground for the 409.
  const Reply again = Create(*server, kConfigMaps, ConfigMap("fresh"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.Json()["reason"], "AlreadyExists");
  EXPECT_EQ(again.Json()["message"], R"(configmaps "fresh" already exists)");
}

TEST(WriteTest, RejectsCreatesThatDoNotFit) {
  auto server = StartTestdata();
  json noName = ConfigMap("x");
  noName["metadata"].erase("name");
  json otherNamespace = ConfigMap("x");
  otherNamespace["metadata"]["namespace"] = "ns2";
  json wrongKind = ConfigMap("x");
  wrongKind["kind"] = "Secret";
  // A valid body for a cluster-scoped kind. It is refused below under a namespace path and
  // accepted at the end under the cluster-wide one, which shows that the path was the cause.
  const json widgetClass{{"apiVersion", "example.test/v1"}, {"kind", "WidgetClass"},
                         {"metadata", {{"name", "x"}}}};
  // One refused create: where it is posted, the raw body, and the HTTP status and Status reason
  // expected back. The body is a string so that a case can hold text that is not JSON.
  struct Case {
    std::string what, target, body;
    int status;
    std::string reason;
  } cases[] = {
      {"namespaced resource without namespace", "/api/v1/configmaps", ConfigMap("x").dump(), 404,
       "NotFound"},
      {"cluster-scoped resource in a namespace",
       "/apis/example.test/v1/namespaces/ns1/widgetclasses", widgetClass.dump(), 404, "NotFound"},
      {"unknown resource", "/apis/example.test/v1/namespaces/ns1/nothings",
       ConfigMap("x").dump(), 404, "NotFound"},
      {"resource without the create verb", "/apis/example.test/v1/namespaces/ns1/gadgets",
       "{}", 405, "MethodNotAllowed"},
      {"not JSON", kConfigMaps, "{nope", 400, "BadRequest"},
      {"another kind", kConfigMaps, wrongKind.dump(), 400, "BadRequest"},
      {"another namespace", kConfigMaps, otherNamespace.dump(), 400, "BadRequest"},
      {"no name", kConfigMaps, noName.dump(), 422, "Invalid"},
  };
  for (const Case& c : cases) {
    // Uses Send rather than Create, since Create could only post well-formed JSON. All cases share
    // one server, which also lets the final list check cover them together.
    const Reply r = Send(*server, "POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.Json()["reason"], c.reason) << c.what;
  }
  // The same widgetClass as in the table, now at the path without a namespace.
  EXPECT_EQ(Create(*server, "/apis/example.test/v1/widgetclasses", widgetClass).status, 201);
  // Nothing else was stored.
  EXPECT_EQ(Names(Send(*server, "GET", kConfigMaps).Json()), (std::vector<std::string>{"kube-root-ca.crt", "settings"}));
}

// Applies each patch to alpha on a fresh server, then reads alpha back. A spec change moves the
// generation from 1 to 2, while a change to labels or annotations alone leaves it at 1. A refused
// patch must leave the object as it was.
TEST(WriteTest, Patches) {
  struct Case {
    std::string what, contentType, patch;
    int status;
    // Empty for patches that succeed, since their answer is the object and not a Status with a
    // reason.
    std::string reason;
    // 3 is the fixture's own value, so 3 here means that the patch did not touch the size. In the
    // failing json patch, the test expects 4 but finds 3, and the replace with 9 that follows it
    // must not be applied.
    json size;         // spec.size afterwards
    int generation;    // metadata.generation afterwards
  } cases[] = {
      {"merge patch", kMergePatch, R"({"spec":{"size":7}})", 200, "", 7, 2},
      {"merge patch with parameters", "application/merge-patch+json; charset=utf-8",
       R"({"spec":{"size":8}})", 200, "", 8, 2},
      {"labels alone keep the generation", kMergePatch,
       R"({"metadata":{"labels":{"new":"yes"}}})", 200, "", 3, 1},
      {"json patch with a passing test", kJsonPatch,
       R"([{"op":"test","path":"/spec/size","value":3},{"op":"replace","path":"/spec/size","value":9}])",
       200, "", 9, 2},
      {"json patch with a failing test", kJsonPatch,
       R"([{"op":"test","path":"/spec/size","value":4},{"op":"replace","path":"/spec/size","value":9}])",
       422, "Invalid", 3, 1},
      {"json patch that does not apply", kJsonPatch,
       R"([{"op":"remove","path":"/spec/nothing/there"}])", 422, "Invalid", 3, 1},
      {"json patch that is not a list", kJsonPatch, R"({"op":"remove"})", 422, "Invalid", 3, 1},
      {"changing the uid", kMergePatch, R"({"metadata":{"uid":"other"}})", 422, "Invalid", 3, 1},
      {"an annotation key that is not a qualified name", kMergePatch,
       R"({"metadata":{"annotations":{"example.test/failed-%!0(uint=7)16x":"why"}}})", 422, "Invalid", 3, 1},
      {"a label value that is not a label value", kMergePatch,
       R"({"metadata":{"labels":{"ok":"not ok"}}})", 422, "Invalid", 3, 1},
      {"an annotation key in capitals", kMergePatch,
       R"({"metadata":{"annotations":{"Example.TEST/Note":"why"}}})", 200, "", 3, 1},
      {"changing the name", kJsonPatch,
       R"([{"op":"replace","path":"/metadata/name","value":"zulu"}])", 422, "Invalid", 3, 1},
      {"a stale resourceVersion", kMergePatch,
       R"({"metadata":{"resourceVersion":"12345"},"spec":{"size":4}})", 409, "Conflict", 3, 1},
      {"strategic merge patch", "application/strategic-merge-patch+json", R"({"spec":{}})", 415,
       "UnsupportedMediaType", 3, 1},
      {"not JSON", kMergePatch, "{", 400, "BadRequest", 3, 1},
  };
  for (const Case& c : cases) {
    // A new server per case keeps the starting size and generation the same, whatever the case
    // before it wrote.
    auto server = StartTestdata();
    // Taken before the patch, to compare the uid, the resourceVersion and, for refused patches,
    // the whole object.
    const json before = Send(*server, "GET", kAlpha).Json();
    const Reply r = Send(*server, "PATCH", kAlpha, c.patch, c.contentType);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (!c.reason.empty()) {
      EXPECT_EQ(r.Json()["reason"], c.reason) << c.what;
    }
    const json after = Send(*server, "GET", kAlpha).Json();
    EXPECT_EQ(after["spec"]["size"], c.size) << c.what;
    // An object without a generation field counts as generation 1.
    EXPECT_EQ(after["metadata"].value("generation", 1), c.generation) << c.what;
    EXPECT_EQ(after["metadata"]["uid"], before["metadata"]["uid"]) << c.what;
    // A successful patch answers with the object as later reads see it and gives it a new
    // resourceVersion, even when only metadata changed and the generation stays.
    if (c.status == 200) {
      EXPECT_EQ(r.Json(), after) << c.what;
      EXPECT_NE(after["metadata"]["resourceVersion"], before["metadata"]["resourceVersion"]);
    } else {
      // Comparing the whole object also catches a refused patch that moves only the
      // resourceVersion.
      EXPECT_EQ(after, before) << c.what;
    }
  }
}

// A dry run answers as the write would and stores nothing.
TEST(WriteTest, DryRunPatchStoresNothing) {
  auto server = StartTestdata();
  const json before = Send(*server, "GET", kAlpha).Json();
  // The query makes this a dry run; the path and the patch format are the same as for a real
  // write.
  const std::string dryRun = std::string(kAlpha) + "?dryRun=All";
  const Reply taken = Send(*server, "PATCH", dryRun, R"({"spec":{"size":7}})", kMergePatch);
  EXPECT_EQ(taken.status, 200) << taken.body;
  // The answer shows the patched size 7 although the stored size stays 3.
  EXPECT_EQ(taken.Json()["spec"]["size"], 7);
  // Validation runs in a dry run too: changing the uid gets the same 422 as in a real patch.
  const Reply refused = Send(*server, "PATCH", dryRun, R"({"metadata":{"uid":"other"}})", kMergePatch);
  EXPECT_EQ(refused.status, 422) << refused.body;
  // Equality of the whole object covers the resourceVersion, so neither request may count as a
  // write.
  EXPECT_EQ(Send(*server, "GET", kAlpha).Json(), before);
}

TEST(WriteTest, PatchOfAMissingObjectIsNotFound) {
  auto server = StartTestdata();
  // An empty merge patch is valid, so only the missing object can cause the error.
  const Reply r = Send(*server, "PATCH", "/apis/example.test/v1/namespaces/ns1/widgets/nope",
                       "{}", kMergePatch);
  EXPECT_EQ(r.status, 404);
  // The resource is written as plural.group here. For the core group, whose name is empty, the
  // plural stands alone, as in the "configmaps" message of the create test.
  EXPECT_EQ(r.Json()["message"], R"(widgets.example.test "nope" not found)");
}

TEST(WriteTest, UpdateChecksTheResourceVersion) {
  auto server = StartTestdata();
  json alpha = Send(*server, "GET", kAlpha).Json();
  // Keeps the original size and resourceVersion for the conflict check further down.
  const json stale = alpha;
  alpha["spec"]["size"] = 10;
  // The body still holds the resourceVersion that was just read, so it matches the stored one and
  // the update is taken.
  const Reply updated = Send(*server, "PUT", kAlpha, alpha.dump());
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.Json()["spec"]["size"], 10);
  EXPECT_EQ(updated.Json()["metadata"]["generation"], 2);
  EXPECT_EQ(updated.Json()["metadata"]["creationTimestamp"], alpha["metadata"]["creationTimestamp"]);

  // The body read before the update is now stale.
  const Reply conflict = Send(*server, "PUT", kAlpha, stale.dump());
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.Json()["reason"], "Conflict");
  json unconditional = alpha;
  // A PUT without a resourceVersion is not treated as an unconditional overwrite here: it is
  // refused with 422, unlike the 409 for a stale one.
  unconditional["metadata"].erase("resourceVersion");
  EXPECT_EQ(Send(*server, "PUT", kAlpha, unconditional.dump()).status, 422);
  // Built from the latest answer so that its resourceVersion is current and the differing name is
  // what gets it refused.
  json renamed = updated.Json();
  renamed["metadata"]["name"] = "other";
  EXPECT_EQ(Send(*server, "PUT", kAlpha, renamed.dump()).status, 400);
  json missing = updated.Json();
  // The name in the body agrees with the path, so this gets past the mismatch that gives 400 above
  // and ends in 404.
  missing["metadata"]["name"] = "nope";
  EXPECT_EQ(Send(*server, "PUT", "/apis/example.test/v1/namespaces/ns1/widgets/nope",
                 missing.dump())
                .status,
            404);
  // None of the refused updates changed anything: alpha is still as the one successful PUT left
  // it.
  EXPECT_EQ(Send(*server, "GET", kAlpha).Json(), updated.Json());
}

TEST(WriteTest, StatusSubresourceWritesTheStatusAlone) {
  auto server = StartTestdata();
  const std::string status = std::string(kAlpha) + "/status";
  // Sends a spec change along with the status, to show that this path drops it: the size stays 3
  // and not 99.
  const Reply r = Send(*server, "PATCH", status,
                       R"({"spec":{"size":99},"status":{"ready":true}})", kMergePatch);
  ASSERT_EQ(r.status, 200) << r.body;
  json alpha = Send(*server, "GET", kAlpha).Json();
  EXPECT_EQ(alpha["status"]["ready"], true);
  EXPECT_EQ(alpha["spec"]["size"], 3);
  // The main resource leaves the status as it is.
  Send(*server, "PATCH", kAlpha, R"({"spec":{"size":4},"status":{"ready":false}})", kMergePatch);
  alpha = Send(*server, "GET", kAlpha).Json();
  EXPECT_EQ(alpha["status"]["ready"], true);
  // The spec half of the same patch was applied, so the request itself succeeded and only its
  // status part was ignored.
  EXPECT_EQ(alpha["spec"]["size"], 4);
}

TEST(WriteTest, DeleteAnswersSuccessThenNotFound) {
  auto server = StartTestdata();
  // Read first, because after the delete there is no object left to take the uid from.
  const std::string uid = Send(*server, "GET", kAlpha).Json()["metadata"]["uid"];
  const Reply r = Send(*server, "DELETE", kAlpha);
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer is a Status that names the deleted object by uid, not the object itself.
  EXPECT_EQ(r.Json()["kind"], "Status");
  EXPECT_EQ(r.Json()["status"], "Success");
  EXPECT_EQ(r.Json()["details"]["uid"], uid);
  EXPECT_EQ(Send(*server, "GET", kAlpha).status, 404);
  // A second delete finds nothing and says so, rather than repeating the success.
  EXPECT_EQ(Send(*server, "DELETE", kAlpha).status, 404);
  const json list = Send(*server, "GET", "/apis/example.test/v1/namespaces/ns1/widgets").Json();
  EXPECT_EQ(Names(list), (std::vector<std::string>{"bravo", "charlie", "delta"}));
  // A delete of a collection is not served.
  EXPECT_EQ(Send(*server, "DELETE", "/apis/example.test/v1/namespaces/ns1/widgets").status, 405);
}

TEST(WriteTest, ClustersWrittenInOneVersionReadInTheOther) {
  auto server = StartOrDie(ClusterTableOptions());
  // Written in the v1beta1 form, where topology.class is a plain string. In v1beta2 the same value
  // is found at topology.classRef.name.
  const json cluster{
      {"apiVersion", "cluster.x-k8s.io/v1beta1"},
      {"kind", "Cluster"},
      {"metadata", {{"name", "c1"}, {"namespace", "ns1"}}},
      {"spec", {{"topology", {{"class", "quick"}, {"version", "v1.30.0"}}}}}};
  ASSERT_EQ(Create(*server, "/apis/cluster.x-k8s.io/v1beta1/namespaces/ns1/clusters", cluster).status,
            201);
  const std::string v1beta2 = "/apis/cluster.x-k8s.io/v1beta2/namespaces/ns1/clusters/c1";
  const std::string v1beta1 = "/apis/cluster.x-k8s.io/v1beta1/namespaces/ns1/clusters/c1";
  // Reading by the v1beta2 path must convert both the apiVersion and the class field of the object
  // created through v1beta1.
  json read = Send(*server, "GET", v1beta2).Json();
  EXPECT_EQ(read["apiVersion"], "cluster.x-k8s.io/v1beta2");
  EXPECT_EQ(read["spec"]["topology"]["classRef"], json({{"name", "quick"}}));

  // A patch in v1beta2 reads back in v1beta1.
  const Reply patched = Send(*server, "PATCH", v1beta2,
                             R"({"spec":{"topology":{"classRef":{"name":"slow"}}}})", kMergePatch);
  ASSERT_EQ(patched.status, 200) << patched.body;
  read = Send(*server, "GET", v1beta1).Json();
  EXPECT_EQ(read["spec"]["topology"]["class"], "slow");
  // The field of the newer version must not leak into the older form next to the class it was
  // converted to.
  EXPECT_FALSE(read["spec"]["topology"].contains("classRef"));
  // The patch did not mention the version, so it has to survive the merge and the conversion in
  // both directions.
  EXPECT_EQ(read["spec"]["topology"]["version"], "v1.30.0");
}

TEST(WriteTest, ListsAndContinueTokensSeeWrites) {
  auto server = StartTestdata();
  const std::string widgets = "/apis/example.test/v1/namespaces/ns1/widgets";
  // There are four widgets, so a limit of 2 leaves a second page and the answer has to carry a
  // continue token.
  const json first = Send(*server, "GET", widgets + "?limit=2").Json();
  EXPECT_EQ(Names(first), (std::vector<std::string>{"alpha", "bravo"}));
  const std::string token = first["metadata"]["continue"];

  // Written between two pages: a new widget after the token's key, one
  // deleted, one changed.
  const json widget{{"apiVersion", "example.test/v1"}, {"kind", "Widget"},
                    {"metadata", {{"name", "bzzz"}, {"labels", {{"app", "web"}}}}}};
  ASSERT_EQ(Create(*server, widgets, widget).status, 201);
  ASSERT_EQ(Send(*server, "DELETE", widgets + "/charlie").status, 200);
  ASSERT_EQ(Send(*server, "PATCH", widgets + "/delta", R"({"spec":{"size":42}})", kMergePatch).status,
            200);

  // The second page shows the state after the writes: "bzzz" is there, "charlie" is gone and
  // "delta" has its new size. Nothing from the first page is repeated.
  const json rest = Send(*server, "GET", widgets + "?limit=5&continue=" + token).Json();
  EXPECT_EQ(Names(rest), (std::vector<std::string>{"bzzz", "delta"}));
  EXPECT_EQ(rest["items"][1]["spec"]["size"], 42);
  // Two widgets were left and the limit was 5, so this is the last page and it has no token.
  EXPECT_FALSE(rest["metadata"].contains("continue"));
  // Label selectors see new labels.
  const json web = Send(*server, "GET", widgets + "?labelSelector=app%3Dweb").Json();
  EXPECT_EQ(Names(web), (std::vector<std::string>{"alpha", "bravo", "bzzz"}));
}

TEST(WriteTest, FaultsCanHitOneMethodAndCountersCountMethods) {
  auto server = StartTestdata();
  // The fault is bound to one path and one method, so the GETs of the same path before and after
  // the PATCH must still succeed.
  server->SetFault(kAlpha, Fault{.status = 403, .method = "PATCH"});
  EXPECT_EQ(Send(*server, "GET", kAlpha).status, 200);
  const Reply denied = Send(*server, "PATCH", kAlpha, "{}", kMergePatch);
  EXPECT_EQ(denied.status, 403);
  // Looks for a part of the message that names the method and the resource, without fixing the
  // rest of the wording.
  EXPECT_NE(denied.Json()["message"].get<std::string>().find("cannot patch resource \"widgets\""),
            std::string::npos)
      << denied.body;
  EXPECT_EQ(Send(*server, "GET", kAlpha).status, 200);

  // A request answered by a fault is counted too: two GETs and one denied PATCH make 3 for the
  // path when no method is given.
  EXPECT_EQ(server->RequestCount("GET", kAlpha), 2);
  EXPECT_EQ(server->RequestCount("PATCH", kAlpha), 1);
  EXPECT_EQ(server->RequestCount(kAlpha), 3);
  // Counts by method alone, over all paths.
  EXPECT_EQ(server->MethodRequestCount("PATCH"), 1);
  EXPECT_EQ(server->MethodRequestCount("POST"), 0);
  server->ResetCounters();
  EXPECT_EQ(server->RequestCount("GET", kAlpha), 0);
}

// Four writers create and patch their own objects while a reader lists the same collection. The
// threads only add to an atomic counter, and the test checks it after they have all ended.
TEST(WriteTest, ConcurrentWritersAndReaders) {
  auto server = StartTestdata();
  constexpr int kWriters = 4, kPerWriter = 25;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value because the loop changes it while the threads run.
    // The rest is captured by reference and outlives the threads, which are joined before the test
    // returns.
    threads.emplace_back([&, w] {
      for (int k = 0; k < kPerWriter; ++k) {
        // Writer and step make the name unique, for example "w2-7", so a create never meets an
        // existing object and 201 is the right answer each time.
        const std::string name = Sprintf("w%d-%d", w, k);
        if (Create(*server, kConfigMaps, ConfigMap(name)).status != 201) ++failures;
        if (Send(*server, "PATCH", std::string(kConfigMaps) + "/" + name, R"({"data":{"k":"x"}})",
                 kMergePatch)
                .status != 200) {
          ++failures;
        }
      }
    });
  }
  // Lists until told to stop, so that reads overlap the writes for as long as there are any.
  std::thread reader([&] {
    while (!done) {
      const Reply r = Send(*server, "GET", std::string(kConfigMaps) + "?limit=7");
      if (r.status != 200) ++failures;
    }
  });
  for (auto& t : threads) t.join();
  // Set after the writers are joined and before the reader is: the reader loops until it sees
  // this, so joining it first would never return.
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  // 4 writers with 25 objects each make 100, and the two fixture ConfigMaps bring the list to 102.
  EXPECT_EQ(Send(*server, "GET", kConfigMaps).Json()["items"].size(), kWriters * kPerWriter + 2u);
}

// Waits until `server` has collected `n` objects, at most 5 s.
std::vector<CollectedObject> WaitForCollected(const FakeApiServer& server, std::size_t n) {
  // 500 rounds of 10 ms make the 5 s. On a timeout the shorter list is returned without an error,
  // so callers have to check the size. The count covers the server's whole run, not just what was
  // collected since the last call.
  for (int k = 0; k < 500 && server.CollectedObjects().size() < n; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return server.CollectedObjects();
}

TEST(GarbageCollectorTest, DeletesObjectsWhoseOwnersAreAllGone) {
  ServerOptions options = ClusterTableOptions();
  options.garbageCollector = true;
  // A short grace and a much shorter interval keep the test quick.
  options.garbageCollectorGrace = std::chrono::milliseconds(100);
  options.garbageCollectorInterval = std::chrono::milliseconds(10);
  auto server = StartOrDie(std::move(options));
  const std::string cms = kConfigMaps;
  // The owner has to exist first, since its server-assigned uid goes into the references below.
  const std::string ownerUid = Create(*server, cms, ConfigMap("owner")).Json()["metadata"]["uid"];
  const std::string bindings =
      "/apis/addons.cluster.x-k8s.io/v1beta2/namespaces/ns1/clusterresourcesetbindings";
  const std::string clusters = "/apis/cluster.x-k8s.io/v1beta2/namespaces/ns1/clusters";
  // Created before the bindings, so those that belong to c1 have their Cluster from the start.
  ASSERT_EQ(Create(*server, clusters,
                   {{"apiVersion", "cluster.x-k8s.io/v1beta2"}, {"kind", "Cluster"},
                    {"metadata", {{"name", "c1"}}}})
                .status,
            201);
  // Builds a binding with or without spec.clusterName. The cases below show both ways to its
  // Cluster: "for-c1" names c1 in the spec, while "c1" and "c2" name none and are matched by their
  // own name.
  auto binding = [](const std::string& name, const std::string& cluster) {
    json b{{"apiVersion", "addons.cluster.x-k8s.io/v1beta2"},
           {"kind", "ClusterResourceSetBinding"},
           {"metadata", {{"name", name}}},
           {"spec", json::object()}};
    if (!cluster.empty()) b["spec"]["clusterName"] = cluster;
    return b;
  };
  // One object with the answer to its create and whether the collector should take it. The creates
  // run while the table is being filled, from top to bottom.
  struct Case {
    std::string name;
    Reply reply;
    bool collected;
  } cases[] = {
      {"live-owner", Create(*server, cms, ConfigMap("live-owner", json::array({OwnerRef("owner", ownerUid)}))),
       false},
      {"dangling-owner", Create(*server, cms, ConfigMap("dangling-owner", json::array({OwnerRef("x", "gone")}))),
       true},
      {"one-live-of-two",
       Create(*server, cms,
              ConfigMap("one-live-of-two", json::array({OwnerRef("x", "gone"), OwnerRef("owner", ownerUid)}))),
       false},
      {"no-owner", Create(*server, cms, ConfigMap("no-owner")), false},
      {"c1", Create(*server, bindings, binding("c1", "")), false},
      {"for-c1", Create(*server, bindings, binding("for-c1", "c1")), false},
      {"c2", Create(*server, bindings, binding("c2", "")), true},
  };
  // Checked before waiting, because an object that was never created would also read as 404 and
  // look collected.
  for (const Case& c : cases) ASSERT_EQ(c.reply.status, 201) << c.name << c.reply.body;

  // The two expected are "dangling-owner", whose only owner does not exist, and "c2", which has no
  // Cluster. One live owner out of two is enough to keep an object.
  const auto collected = WaitForCollected(*server, 2);
  ASSERT_EQ(collected.size(), 2u);
  // Kept ones survive further sweeps.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server->CollectedObjects().size(), 2u);
  for (const Case& c : cases) {
    // Picks the collection from the name: "c1", "c2" and "for-c1" are bindings. A new ConfigMap
    // case must not start with "c", or it would be looked up among the bindings.
    const std::string collection = c.name.starts_with("c") || c.name == "for-c1" ? bindings : cms;
    EXPECT_EQ(Send(*server, "GET", collection + "/" + c.name).status, c.collected ? 404 : 200)
        << c.name;
  }
  const CollectedObject* cm = nullptr;
  const CollectedObject* crsb = nullptr;
  // Sorts the two records by resource, so the test does not depend on which was collected first.
  // The pointers refer into the vector above, which must stay alive and unchanged.
  for (const CollectedObject& o : collected) (o.resource == "configmaps" ? cm : crsb) = &o;
  // Both are set only if the two records are one ConfigMap and one binding.
  ASSERT_TRUE(cm && crsb);
  EXPECT_EQ(cm->group, "");
  EXPECT_EQ(cm->ns, "ns1");
  EXPECT_EQ(cm->name, "dangling-owner");
  EXPECT_EQ(crsb->group, "addons.cluster.x-k8s.io");
  EXPECT_EQ(crsb->name, "c2");
  EXPECT_NE(crsb->reason.find("Cluster \"c2\" does not exist"), std::string::npos) << crsb->reason;

  // Deleting the owner takes its dependents; the Cluster its bindings.
  ASSERT_EQ(Send(*server, "DELETE", cms + "/owner").status, 200);
  ASSERT_EQ(Send(*server, "DELETE", clusters + "/c1").status, 200);
  // The total grows from 2 to 6: "live-owner" and "one-live-of-two" lose their last live owner,
  // "c1" and "for-c1" their Cluster. The objects deleted by request are not counted as collected,
  // and "no-owner" stays.
  EXPECT_EQ(WaitForCollected(*server, 6).size(), 6u);
  EXPECT_EQ(Send(*server, "GET", bindings + "/c1").status, 404);
  EXPECT_EQ(Send(*server, "GET", cms + "/live-owner").status, 404);
  EXPECT_EQ(Send(*server, "GET", bindings + "/for-c1").status, 404);
  EXPECT_EQ(Send(*server, "GET", cms + "/one-live-of-two").status, 404);
}

TEST(GarbageCollectorTest, AnOwnerThatComesWithinTheGraceSavesTheObject) {
  ServerOptions options = ClusterTableOptions();
  options.garbageCollector = true;
  // Longer than in the test above, to leave time for the second create before the binding is due.
  options.garbageCollectorGrace = std::chrono::milliseconds(400);
  options.garbageCollectorInterval = std::chrono::milliseconds(10);
  auto server = StartOrDie(std::move(options));
  // A restore creates a binding before its Cluster.
  ASSERT_EQ(Create(*server,
                   "/apis/addons.cluster.x-k8s.io/v1beta2/namespaces/ns1/clusterresourcesetbindings",
                   {{"apiVersion", "addons.cluster.x-k8s.io/v1beta2"},
                    {"kind", "ClusterResourceSetBinding"},
                    {"metadata", {{"name", "c1"}}}})
                .status,
            201);
  // Created through v1beta1, so the match with the binding must not depend on the version the
  // Cluster was written in.
  ASSERT_EQ(Create(*server, "/apis/cluster.x-k8s.io/v1beta1/namespaces/ns1/clusters",
                   {{"apiVersion", "cluster.x-k8s.io/v1beta1"}, {"kind", "Cluster"},
                    {"metadata", {{"name", "c1"}}}})
                .status,
            201);
  // Twice the grace: had the missing Cluster been held against the binding from its creation on,
  // it would have been collected by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_TRUE(server->CollectedObjects().empty());
}

TEST(GarbageCollectorTest, IsOffByDefault) {
  auto server = StartOrDie(ClusterTableOptions());
  // The same kind of dangling owner that gets an object collected when the collector is on.
  ASSERT_EQ(Create(*server, kConfigMaps, ConfigMap("orphan", json::array({OwnerRef("x", "gone")}))).status, 201);
  // Nothing signals that a collection did not happen, so the test waits a fixed time and then
  // looks for the object.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Send(*server, "GET", std::string(kConfigMaps) + "/orphan").status, 200);
  EXPECT_TRUE(server->CollectedObjects().empty());
}

}  // namespace
}  // namespace cbp::fake
