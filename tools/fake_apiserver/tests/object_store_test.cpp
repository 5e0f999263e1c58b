/*
 * Checks how objects get from YAML, JSON, directories and in-memory documents into an ObjectStore,
 * and how bad input is reported. A ResourceTable is built first, since loading looks up each
 * object's kind and version in it; the index that the table's Find returns is then the key for the
 * store's own lookups. Some tests use the shared testdata config, the others SmallTable with files
 * written to a TempDir. The last two tests cover the steps before loading: the table's consistency
 * rules and the config file parser.
 */
#include "fake_apiserver/object_store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_apiserver/fake_apiserver.h"
#include "fake_apiserver/tests/test_client.h"
#include "support/build_paths.h"

namespace cbp::fake {
namespace {

using testing::TempDir;

// Two namespaced types and one cluster-scoped one, so that both namespace rules can be broken. The
// order matters: UidsAreStableAcrossLoads reads ConfigMaps at index 0.
ResourceTable SmallTable() {
  ResourceType cm{.group = "", .versions = {"v1"}, .kind = "ConfigMap", .plural = "configmaps"};
  ResourceType w{.group = "example.test", .versions = {"v1beta1", "v1"}, .kind = "Widget",
                 .plural = "widgets"};
  ResourceType wc{.group = "example.test", .versions = {"v1"}, .kind = "WidgetClass",
                  .plural = "widgetclasses", .namespaced = false};
  auto t = ResourceTable::Build({cm, w, wc});
  EXPECT_TRUE(t) << t.error().Text();
  return std::move(*t);
}

// The tail is the rest of a JSON object without its opening brace, so it parses only once the
// brace is put back.
nlohmann::json Whole(const StoredObject& o) {
  return nlohmann::json::parse("{" + o.tail);
}

TEST(ObjectStoreTest, LoadsIndexesAndFillsDefaults) {
  auto options = FakeApiServer::LoadConfig(cbp::paths::Source("tools/fake_apiserver/testdata/config.yaml"));
  ASSERT_TRUE(options) << options.error().Text();
  auto table = ResourceTable::Build(options->resources);
  ASSERT_TRUE(table) << table.error().Text();
  auto store = ObjectStore::Load(*table, options->objectFiles);
  ASSERT_TRUE(store) << store.error().Text();

  // The index of the resource in the table, which the store takes in place of group and plural.
  const int widgets = table->Find("example.test", "v1", "widgets");
  std::vector<std::string> order;
  for (const StoredObject& o : store->Objects(widgets)) order.push_back(o.ns + "/" + o.name);
  // Objects come out sorted by namespace and then name. Paging in the server relies on one fixed
  // order.
  EXPECT_EQ(order, (std::vector<std::string>{"ns1/alpha", "ns1/bravo", "ns1/charlie", "ns1/delta",
                                             "ns2/echo", "ns2/foxtrot", "ns3/golf"}));
  EXPECT_EQ(store->InNamespace(widgets, "ns2").size(), 2u);
  // An unknown namespace is an empty range, not an error.
  EXPECT_EQ(store->InNamespace(widgets, "nope").size(), 0u);

  // Given metadata is kept; missing uid, resourceVersion and timestamp are filled.
  const int cms = table->Find("", "v1", "configmaps");
  const StoredObject* given = store->Find(cms, "ns2", "settings");
  ASSERT_NE(given, nullptr);
  auto meta = nlohmann::json::parse(given->meta);
  EXPECT_EQ(meta["uid"], "0b7f6a52-0000-4000-8000-000000000001");
  EXPECT_EQ(meta["resourceVersion"], "4711");
  // The store's own version equals the 4711 given on this object, and lists report it as their
  // resourceVersion.
  EXPECT_EQ(store->ResourceVersion(), 4711);
  const StoredObject* filled = store->Find(cms, "ns1", "settings");
  ASSERT_NE(filled, nullptr);
  auto fm = nlohmann::json::parse(filled->meta);
  EXPECT_TRUE(fm["uid"].is_string());
  // A uid in text form has 32 hex digits and 4 dashes.
  EXPECT_EQ(fm["uid"].get<std::string>().size(), 36u);
  EXPECT_TRUE(fm["resourceVersion"].is_string());
  EXPECT_TRUE(fm["creationTimestamp"].is_string());
  EXPECT_GT(filled->created, 0);
  // The same key in another namespace gets another uid.
  const StoredObject* other = store->Find(widgets, "ns1", "alpha");
  EXPECT_NE(nlohmann::json::parse(other->meta)["uid"], fm["uid"]);

  // Plain YAML scalars are typed; quoted ones stay strings.
  auto alpha = Whole(*store->Find(widgets, "ns1", "alpha"));
  // The tail leaves apiVersion out because the same object is served under each version of its
  // type, and the version asked for is put in front.
  EXPECT_FALSE(alpha.contains("apiVersion"));
  EXPECT_EQ(alpha["spec"]["size"], 3);
  EXPECT_EQ(alpha["spec"]["ratio"], 0.5);
  EXPECT_EQ(alpha["spec"]["enabled"], true);
  // The YAML has quotes around this one, so it must not turn into a boolean like enabled.
  EXPECT_EQ(alpha["spec"]["note"], "true");
  EXPECT_TRUE(alpha["spec"]["owner"].is_null());
}

TEST(ObjectStoreTest, UidsAreStableAcrossLoads) {
  TempDir dir;
  const std::string f = dir.Write("a.yaml",
                                  "apiVersion: v1\nkind: ConfigMap\n"
                                  "metadata: {name: x, namespace: n}\n");
  const ResourceTable table = SmallTable();
  auto a = ObjectStore::Load(table, {f});
  auto b = ObjectStore::Load(table, {f});
  ASSERT_TRUE(a && b);
  // The metadata text is compared whole, so the filled uid, resourceVersion and timestamp must all
  // come out the same on both loads.
  EXPECT_EQ(a->Objects(0)[0].meta, b->Objects(0)[0].meta);
}

struct LoadErrorCase {
  // Also becomes the test's name, after the generator below has cleaned it.
  std::string name;
  std::string yaml;
  std::string expected;  // part of the error text
};

class LoadErrorTest : public ::testing::TestWithParam<LoadErrorCase> {};

// Each bad input must fail the load as a whole, with an error that names the file as well as the
// cause.
TEST_P(LoadErrorTest, FailsNamingTheFile) {
  TempDir dir;
  const std::string file = dir.Write("objects.yaml", GetParam().yaml);
  auto store = ObjectStore::Load(SmallTable(), {file});
  ASSERT_FALSE(store) << GetParam().name;
  const std::string text = store.error().Text();
  EXPECT_NE(text.find("objects.yaml"), std::string::npos) << text;
  EXPECT_NE(text.find(GetParam().expected), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Objects, LoadErrorTest,
    ::testing::Values(
        LoadErrorCase{"unknown kind", "apiVersion: v1\nkind: Pod\nmetadata: {name: p, namespace: n}\n",
                      "kind \"Pod\" is not served"},
        LoadErrorCase{"unserved version",
                      "apiVersion: example.test/v2\nkind: Widget\nmetadata: {name: w, namespace: n}\n",
                      "\"example.test/v2\""},
        LoadErrorCase{"no name", "apiVersion: v1\nkind: ConfigMap\nmetadata: {namespace: n}\n",
                      "metadata.name"},
        LoadErrorCase{"no namespace", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c}\n",
                      "no metadata.namespace"},
        LoadErrorCase{"namespace on cluster-scoped",
                      "apiVersion: example.test/v1\nkind: WidgetClass\nmetadata: {name: c, namespace: n}\n",
                      "cluster-scoped"},
        LoadErrorCase{"duplicate",
                      "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c, namespace: n}\n---\n"
                      "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c, namespace: n}\n",
                      "already defined at"},
        LoadErrorCase{"numeric label",
                      "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c, namespace: n, labels: {a: 1}}\n",
                      "label \"a\""},
        LoadErrorCase{"numeric resourceVersion",
                      "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c, namespace: n, resourceVersion: 5}\n",
                      "resourceVersion must be a string"},
        LoadErrorCase{"not a mapping", "- a\n- b\n", "must be a mapping"},
        LoadErrorCase{"bad yaml", "apiVersion: v1\nkind: [\n", "line"}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "namespace on cluster-scoped"
      // becomes "namespace_on_cluster_scoped".
      std::string n = info.param.name;
      for (char& c : n) if (c == ' ' || c == '-') c = '_';
      return n;
    });

TEST(ObjectStoreTest, ReadsJsonListsAndDirectories) {
  TempDir dir;
  // A List is a wrapper: its items are stored one by one and the List itself is not.
  dir.Write("b.json",
            R"({"apiVersion":"v1","kind":"List","items":[)"
            R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"j","namespace":"n"}}]})");
  dir.Write("a.yml", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: y, namespace: n}\n");
  dir.Write("ignored.txt", "not an object");
  // Given a directory, the load takes its .json and .yml files and passes over the .txt file,
  // which would not parse as an object.
  auto store = ObjectStore::Load(SmallTable(), {dir.Path()});
  ASSERT_TRUE(store) << store.error().Text();
  // One item from the JSON list and one object from the YAML file.
  EXPECT_EQ(store->Size(), 2u);
  const std::string bad = dir.Write("c.json", "{\"apiVersion\": ");
  auto failed = ObjectStore::Load(SmallTable(), {bad});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("c.json"), std::string::npos);
}

TEST(ObjectStoreTest, LoadsDocumentsGivenInMemoryAfterTheFiles) {
  TempDir dir;
  const std::string file =
      dir.Write("a.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: f, namespace: n}\n");
  const std::vector<std::string> documents = {
      R"({"apiVersion":"v1","kind":"List","items":[)"
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"d1","namespace":"n"}},)"
      R"({"apiVersion":"example.test/v1","kind":"WidgetClass","metadata":{"name":"d2"}}]})",
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"d3","namespace":"n"}})"};
  // The third argument holds whole documents as text, which may be Lists just like files.
  auto store = ObjectStore::Load(SmallTable(), {file}, documents);
  ASSERT_TRUE(store) << store.error().Text();
  // One object from the file, two from the List and one from the second document.
  EXPECT_EQ(store->Size(), 4u);

  struct Case {
    std::vector<std::string> documents;
    std::string expected;
  };
  // Documents are counted from 1 in errors. The first two rows put a good document in front, so
  // the broken one must be reported as document 2 and not 1.
  for (const Case& c : std::vector<Case>{
           {{documents[1], "{\"apiVersion\": "}, "document 2: not valid JSON"},
           {{documents[1], R"({"apiVersion":"v1","kind":"Gizmo","metadata":{"name":"x"}})"},
            "document 2: apiVersion \"v1\" kind \"Gizmo\" is not served"},
           // The same object in a file and in a document.
           {{R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"f","namespace":"n"}})"},
            "already defined at " + file}}) {
    auto failed = ObjectStore::Load(SmallTable(), {file}, c.documents);
    ASSERT_FALSE(failed) << c.expected;
    EXPECT_NE(failed.error().Text().find(c.expected), std::string::npos) << failed.error().Text();
  }
}

// Starts from one valid row and breaks a single thing in each copy, so a refusal can only come
// from that change.
TEST(ResourceTableTest, RejectsInconsistentRows) {
  ResourceType ok{.group = "g.test", .versions = {"v1"}, .kind = "K", .plural = "ks"};
  ResourceType badPreferred = ok;
  // The preferred version has to be one of the listed versions, and only v1 is.
  badPreferred.preferredVersion = "v2";
  ResourceType noVersions = ok;
  noVersions.versions.clear();
  // The same row with a named group could have v2; the empty core group is served as v1 only.
  ResourceType coreV2{.group = "", .versions = {"v2"}, .kind = "K", .plural = "ks"};
  EXPECT_TRUE(ResourceTable::Build({ok}));
  EXPECT_FALSE(ResourceTable::Build({badPreferred}));
  EXPECT_FALSE(ResourceTable::Build({noVersions}));
  EXPECT_FALSE(ResourceTable::Build({coreV2}));
  EXPECT_FALSE(ResourceTable::Build({ok, ok}));  // the same plural twice
  auto filled = ResourceTable::Build({ok});
  // An unset preferredVersion is filled in by Build, here from the only version.
  EXPECT_EQ(filled->Types()[0].preferredVersion, "v1");
}

// Every row must fail in LoadConfig itself, before a server is started, and the error must name
// the offending key, file or condition.
TEST(ConfigTest, RejectsBadConfigFiles) {
  TempDir dir;
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"resourcez: []\n", "unknown key \"resourcez\""},
      {"resources:\n  - {kind: K, plural: ks, versions: [v1], namespaced: maybe}\n",
       "namespaced"},
      {"resources:\n  - {kind: K, plural: ks, versions: v1}\n", "versions"},
      {"objects: [missing.yaml]\n", "does not exist"},
      {"faults:\n  /api: {status: many}\n", "status"},
      {"", "empty"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.Write("config.yaml", c.text);
    auto options = FakeApiServer::LoadConfig(path);
    ASSERT_FALSE(options) << c.text;
    EXPECT_NE(options.error().Text().find(c.expected), std::string::npos)
        << options.error().Text();
  }
  // A config file that does not exist is an error too, not an empty configuration.
  EXPECT_FALSE(FakeApiServer::LoadConfig(dir.Path() + "/absent.yaml"));
}

}  // namespace
}  // namespace cbp::fake
