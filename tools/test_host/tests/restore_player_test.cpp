// The restore player: type order, stripping, selectors, and a whole restore
// through the stand-in plugin's restore action into an empty fake server.
#include "test_host/restore_player.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "support/build_paths.h"

namespace cbp::testhost {
namespace {

using nlohmann::json;

// Some types have a fixed place at the front, clusters and clusterresourcesets come last, and the
// others stand between them in name order, such as kubeadmconfigs, machines, widgets. The input is
// shuffled and lists configmaps twice; 13 entries must give 12.
TEST(RestoreTypeOrderTest, FollowsTheBackupServersOrder) {
  const std::vector<std::string> types = {
      "clusterresourcesets.addons.cluster.x-k8s.io",
      "clusters.cluster.x-k8s.io",
      "machines.cluster.x-k8s.io",
      "clusterresourcesetbindings.addons.cluster.x-k8s.io",
      "secrets",
      "configmaps",
      "widgets.example.test",
      "clusterclasses.cluster.x-k8s.io",
      "namespaces",
      "customresourcedefinitions.apiextensions.k8s.io",
      "services",
      "kubeadmconfigs.bootstrap.cluster.x-k8s.io",
      "configmaps",
  };
  EXPECT_EQ(RestoreTypeOrder(types), (std::vector<std::string>{
                                         "customresourcedefinitions.apiextensions.k8s.io",
                                         "namespaces",
                                         "secrets",
                                         "configmaps",
                                         "clusterclasses.cluster.x-k8s.io",
                                         "services",
                                         "clusterresourcesetbindings.addons.cluster.x-k8s.io",
                                         "kubeadmconfigs.bootstrap.cluster.x-k8s.io",
                                         "machines.cluster.x-k8s.io",
                                         "widgets.example.test",
                                         "clusters.cluster.x-k8s.io",
                                         "clusterresourcesets.addons.cluster.x-k8s.io",
                                     }));
}

// Whole objects are compared, so a key dropped by mistake fails just like one kept by mistake. Of
// the metadata, only name, namespace, labels, annotations, finalizers and managedFields stay, and
// status goes entirely.
TEST(StripForRestoreTest, DropsWhatTheServerOwns) {
  const json backedUp = json::parse(R"({
    "apiVersion": "cluster.x-k8s.io/v1beta1", "kind": "Machine",
    "metadata": {
      "name": "m1", "namespace": "ns1", "uid": "u1", "resourceVersion": "7", "generation": 3,
      "creationTimestamp": "2024-01-01T00:00:00Z", "deletionTimestamp": "2024-01-02T00:00:00Z",
      "deletionGracePeriodSeconds": 30, "generateName": "m-", "selfLink": "/x",
      "ownerReferences": [{"kind": "Cluster", "name": "c1", "uid": "u0"}],
      "labels": {"a": "b"}, "annotations": {"c": "d"}, "finalizers": ["f"],
      "managedFields": [{"manager": "m"}]
    },
    "spec": {"clusterName": "c1"},
    "status": {"phase": "Running"}
  })");
  EXPECT_EQ(StripForRestore(backedUp), json::parse(R"({
    "apiVersion": "cluster.x-k8s.io/v1beta1", "kind": "Machine",
    "metadata": {
      "name": "m1", "namespace": "ns1",
      "labels": {"a": "b"}, "annotations": {"c": "d"}, "finalizers": ["f"],
      "managedFields": [{"manager": "m"}]
    },
    "spec": {"clusterName": "c1"}
  })"));
}

TEST(SelectorAppliesTest, ResourcesNamespacesAndLabels) {
  // The three items differ in what a selector can look at: this one is in ns1 with the label x=1,
  // the next is in ns2 without labels, and the last is cluster-scoped, without namespace or
  // labels.
  const BackedUpItem cm{"", "configmaps",
                        {{"metadata", {{"name", "a"}, {"namespace", "ns1"}, {"labels", {{"x", "1"}}}}}}};
  const BackedUpItem cluster{"cluster.x-k8s.io", "clusters",
                             {{"metadata", {{"name", "c"}, {"namespace", "ns2"}}}}};
  const BackedUpItem ns{"", "namespaces", {{"metadata", {{"name", "ns1"}}}}};
  // The arguments are included and excluded resources, included and excluded namespaces, then the
  // label selector. An empty list adds nothing to the message.
  auto selector = [](std::vector<std::string> inRes, std::vector<std::string> exRes,
                     std::vector<std::string> inNs, std::vector<std::string> exNs,
                     std::string labels) {
    generated::ResourceSelector s;
    for (auto& r : inRes) s.add_includedresources(r);
    for (auto& r : exRes) s.add_excludedresources(r);
    for (auto& n : inNs) s.add_includednamespaces(n);
    for (auto& n : exNs) s.add_excludednamespaces(n);
    s.set_selector(labels);
    return s;
  };
  // The three flags are the expected answers for the items of the same names. With ns2 as the only
  // included namespace, cm in ns1 is rejected, cluster in ns2 is accepted, and ns passes because
  // it has no namespace to compare.
  struct Case {
    std::string what;
    generated::ResourceSelector selector;
    bool cm, cluster, ns;
  } cases[] = {
      {"empty selects all", selector({}, {}, {}, {}, ""), true, true, true},
      {"star", selector({"*"}, {}, {"*"}, {}, ""), true, true, true},
      {"one resource with its group", selector({"clusters.cluster.x-k8s.io"}, {}, {}, {}, ""),
       false, true, false},
      {"a core resource", selector({"configmaps"}, {}, {}, {}, ""), true, false, false},
      {"excluded resource", selector({"*"}, {"configmaps"}, {}, {}, ""), false, true, true},
      {"included namespace; cluster-scoped items pass", selector({}, {}, {"ns2"}, {}, ""), false,
       true, true},
      {"excluded namespace", selector({}, {}, {}, {"ns2"}, ""), true, false, true},
      {"label selector", selector({}, {}, {}, {}, "x=1"), true, false, false},
      {"label selector that does not match", selector({}, {}, {}, {}, "x==2"), false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SelectorApplies(c.selector, cm), c.cm) << c.what;
    EXPECT_EQ(SelectorApplies(c.selector, cluster), c.cluster) << c.what;
    EXPECT_EQ(SelectorApplies(c.selector, ns), c.ns) << c.what;
  }
}

// Parts add up and fractions are allowed: "1m30s" is 60000 + 30000 = 90000 ms, and "1.5s" is 1500
// ms.
TEST(ParseDurationTest, GoDurationTexts) {
  const std::pair<std::string, long long> ok[] = {
      {"4h0m0s", 4 * 3600000LL}, {"90s", 90000}, {"1m30s", 90000}, {"250ms", 250},
      {"1.5s", 1500}, {"0", 0}};
  for (const auto& [text, ms] : ok) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(d->count(), ms) << text;
  }
  // An empty text, an unknown unit, a unit without a number and a number without a unit are
  // rejected; only "0" may stand without a unit.
  for (const char* bad : {"", "4x", "h", "10"}) EXPECT_FALSE(ParseDuration(bad)) << bad;
}

// A directory removed at the end.
class StateDir {
 public:
  StateDir() {
    // A named, writable string, because mkdtemp fills in the X characters inside it and returns a
    // pointer to that same buffer, which path_ then copies.
    std::string pattern = (std::filesystem::temp_directory_path() / "restore-player-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~StateDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }
  // The lines of calls.log split into words: call, argument, pid.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> out;
    // If no plugin wrote a log, the stream does not open and the result is empty.
    std::ifstream in(path_ + "/calls.log");
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      out.push_back(w);
    }
    return out;
  }

 private:
  std::string path_;
};

// Builds an object as a backup would hold it, with a uid, resourceVersion, owner reference and
// status that must not reach the target. The labels steer the fake plugin: "additional" names
// another ConfigMap to restore first, and "operation" starts an operation with that ID.
json ConfigMap(const std::string& name, const json& labels = json::object()) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata",
           {{"name", name},
            {"namespace", "ns1"},
            {"uid", "uid-" + name},
            {"resourceVersion", "17"},
            {"labels", labels},
            {"ownerReferences", json::array({{{"apiVersion", "v1"}, {"kind", "Secret"},
                                              {"name", "s1"}, {"uid", "uid-s1"}}})}}},
          {"data", {{"k", name}}},
          {"status", {{"x", 1}}}};
}

// Each test gets its own empty API server as the restore target and its own state directory, where
// the fake plugin processes log their calls.
class PlayRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::ServerOptions options;
    // The server knows just these three types; Namespace is the one that is not namespaced.
    options.resources = {
        {.group = "", .versions = {"v1"}, .kind = "Namespace", .plural = "namespaces",
         .namespaced = false},
        {.group = "", .versions = {"v1"}, .kind = "ConfigMap", .plural = "configmaps"},
        {.group = "", .versions = {"v1"}, .kind = "Secret", .plural = "secrets"},
    };
    auto server = fake::FakeApiServer::Start(std::move(options));
    ASSERT_TRUE(server) << server.error().Text();
    target_ = std::move(*server);
  }

  // Needs the server from SetUp, since it takes its URL and address. The returned options map ns1
  // to ns9 and set short intervals, so that polling takes seconds at most.
  RestoreOptions Options(std::vector<BackedUpItem> backup) const {
    RestoreOptions o;
    o.launch.pluginPath = cbp::paths::Executable("test_host_fake_plugin");
    // The directory is passed through the environment because several plugin processes, started
    // one after another, have to share one log and its state.
    o.launch.env = {{"FAKE_PLUGIN_STATE_DIR", state_.Path()}};
    o.backup = std::move(backup);
    o.target.url = target_->URL();
    o.restore = {{"apiVersion", "quarrow.io/v1"},
                 {"kind", "Restore"},
                 {"metadata", {{"name", "r1"}, {"namespace", "quarrow"}, {"uid", "restore-uid"}}},
                 {"spec", {{"namespaceMapping", {{"ns1", "ns9"}}}, {"itemOperationTimeout", "6s"}}}};
    // Together with the 6s operation timeout above, this bounds the number of Progress rounds
    // checked in the first test.
    o.roundInterval = std::chrono::milliseconds(100);
    o.additionalItemsPollInterval = std::chrono::milliseconds(20);
    // A plain pointer: the fixture keeps ownership, so the server must stay alive until
    // PlayRestore returns.
    o.targetServer = target_.get();
    return o;
  }

  std::unique_ptr<fake::FakeApiServer> target_;
  StateDir state_;
};

// Gives readable texts to compare: "configmaps/ns9/main" for a namespaced item, "namespaces/ns9"
// for one without a namespace.
std::vector<std::string> Strings(const std::vector<ItemIdentity>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(id.String());
  return out;
}

TEST_F(PlayRestoreTest, RestoresAdditionalItemsFirstAndPollsOperationsInRounds) {
  // The names and labels choose what the fake does. "main" comes before "zz-extra", both here and
  // by name, so creating zz-extra first can only come from main naming it. "absent" is named by
  // "slow" but is not in the backup.
  const std::vector<BackedUpItem> backup = {
      {"", "secrets", {{"apiVersion", "v1"}, {"kind", "Secret"},
                       {"metadata", {{"name", "s1"}, {"namespace", "ns1"}, {"uid", "uid-s1"}}}}},
      {"", "configmaps", ConfigMap("main", {{"additional", "zz-extra"}, {"operation", "op-main"}})},
      {"", "configmaps", ConfigMap("zz-extra")},
      {"", "configmaps", ConfigMap("fail")},
      {"", "configmaps", ConfigMap("skip")},
      {"", "configmaps", ConfigMap("slow", {{"operation", "slow-op"}, {"additional", "absent"}})},
  };
  auto report = PlayRestore(Options(backup));
  ASSERT_TRUE(report) << report.error().Text();

  // The namespace first, Secrets before ConfigMaps, the additional item
  // before the item that named it; the mapping applied.
  EXPECT_EQ(Strings(report->created),
            (std::vector<std::string>{"namespaces/ns9", "secrets/ns9/s1",
                                      "configmaps/ns9/zz-extra", "configmaps/ns9/main",
                                      "configmaps/ns9/slow"}));
  // A failed Execute is recorded and the restore goes on: "skip" and "slow" come later in the
  // backup and are still handled.
  ASSERT_EQ(report->executeFailed.size(), 1u);
  EXPECT_EQ(report->executeFailed[0].item.name, "fail");
  EXPECT_NE(report->executeFailed[0].error.find("fake restore failure"), std::string::npos);
  // Skipped and missing items keep the namespace from the backup, ns1, while created ones are
  // reported under the mapped ns9.
  EXPECT_EQ(Strings(report->skipped), (std::vector<std::string>{"configmaps/ns1/skip"}));
  EXPECT_EQ(Strings(report->missingAdditionalItems),
            (std::vector<std::string>{"configmaps/ns1/absent"}));

  // What was created: the action's item, stripped, in the mapped namespace.
  auto get = [&](const std::string& path) {
    return KubeRest({target_->URL()}).Get(path);
  };
  auto main = get("/api/v1/namespaces/ns9/configmaps/main");
  ASSERT_TRUE(main);
  ASSERT_EQ(main->status, 200);
  // Only the restore action adds this annotation, so the object was created from the item it
  // returned and not from the backup.
  EXPECT_EQ(main->body["metadata"]["annotations"]["restored-by"], "fake");
  EXPECT_FALSE(main->body["metadata"].contains("ownerReferences"));
  // The uid from the backup must not survive; the server gives the new object its own.
  EXPECT_NE(main->body["metadata"]["uid"], "uid-main");
  EXPECT_FALSE(main->body.contains("status"));
  auto secret = get("/api/v1/namespaces/ns9/secrets/s1");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->status, 200);
  EXPECT_FALSE(secret->body["metadata"].contains("annotations"));  // not the action's type
  // Neither the failed nor the skipped item may exist on the target, even in part.
  EXPECT_EQ(get("/api/v1/namespaces/ns9/configmaps/fail")->status, 404);
  EXPECT_EQ(get("/api/v1/namespaces/ns9/configmaps/skip")->status, 404);

  // op-main completes on its second Progress; slow-op is cancelled at the timeout.
  ASSERT_EQ(report->operations.size(), 2u);
  // Operations are listed in the order in which their items were executed, main before slow.
  const OperationOutcome& mainOp = report->operations[0];
  EXPECT_EQ(mainOp.operationID, "op-main");
  EXPECT_EQ(mainOp.item.name, "main");
  EXPECT_TRUE(mainOp.completed);
  EXPECT_FALSE(mainOp.failed);
  // A completed operation is not polled again, although the rounds go on for slow-op.
  EXPECT_EQ(mainOp.progressCalls, 2);
  ASSERT_TRUE(mainOp.lastProgress);
  EXPECT_EQ(mainOp.lastProgress->description, "call 2");
  EXPECT_EQ(mainOp.lastProgress->startedSeconds, 1700000000);
  const OperationOutcome& slowOp = report->operations[1];
  EXPECT_EQ(slowOp.operationID, "slow-op");
  EXPECT_FALSE(slowOp.completed);
  EXPECT_TRUE(slowOp.failed);
  // A timeout counts as failed but not as completed, so the three flags have to be read together.
  EXPECT_TRUE(slowOp.timedOut);
  // One round right away, then every 100 ms for 6 s; each round starts a
  // plugin process, which takes a good part of a second in a sanitizer
  // build or on a loaded machine, so only a few rounds are certain.
  EXPECT_GE(slowOp.progressCalls, 3);
  // 6 s / 100 ms = 60 intervals, plus the round made right away.
  EXPECT_LE(slowOp.progressCalls, 61);
  // slow-op stays pending until the end, so it is polled in every round and its calls equal the
  // number of rounds.
  EXPECT_EQ(report->rounds, slowOp.progressCalls);

  // Each Progress round ran in a process of its own, none of them the one
  // that executed; the additional item was waited for until ready.
  std::set<std::string> executePids, progressPids;
  std::map<std::string, int> calls;
  for (const auto& c : state_.Calls()) {
    // Fatal, because the three words are indexed below: call, argument, pid.
    ASSERT_EQ(c.size(), 3u);
    // Keys look like "execute main", so the counts can be checked per call and argument.
    ++calls[c[0] + " " + c[1]];
    if (c[0] == "execute") executePids.insert(c[2]);
    if (c[0] == "progress" && c[1] == "slow-op") progressPids.insert(c[2]);
  }
  // One plugin process ran Execute for the whole restore.
  EXPECT_EQ(executePids.size(), 1u);
  // A set drops repeated pids, so equal sizes mean that no process served slow-op in two rounds.
  EXPECT_EQ(progressPids.size(), static_cast<std::size_t>(slowOp.progressCalls));
  EXPECT_FALSE(progressPids.contains(*executePids.begin()));
  EXPECT_EQ(calls["progress op-main"], 2);
  EXPECT_EQ(calls["cancel slow-op"], 1);
  // operator[] creates a zero for a key that was not logged, so a call that was never made reads
  // as 0.
  EXPECT_EQ(calls["cancel op-main"], 0);
  // The first answer was not yet ready, so the player had to ask again after the poll interval.
  EXPECT_EQ(calls["ready zz-extra"], 2);
  EXPECT_EQ(calls["execute zz-extra"], 1);  // restored once, though named and listed
}

// An object already on the target is left alone and reported separately, neither as created nor as
// failed.
TEST_F(PlayRestoreTest, LeavesObjectsThatExistAndReportsCollections) {
  // The target already has the ConfigMap.
  ASSERT_EQ(KubeRest({target_->URL()})
                .Post("/api/v1/namespaces/ns9/configmaps",
                      {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "here"}}}})
                ->status,
            201);
  // The backup holds the object in ns1. It meets the existing one only after the mapping to ns9,
  // so the conflict has to be found under the mapped name.
  auto report = PlayRestore(Options({{"", "configmaps", ConfigMap("here")}}));
  ASSERT_TRUE(report) << report.error().Text();
  EXPECT_EQ(Strings(report->alreadyExisted), (std::vector<std::string>{"configmaps/ns9/here"}));
  EXPECT_TRUE(report->createFailed.empty());
  // The ConfigMap has no "operation" label, so nothing is pending and no Progress round is played.
  EXPECT_EQ(report->rounds, 0);
  EXPECT_TRUE(report->collected.empty());
}

}  // namespace
}  // namespace cbp::testhost
