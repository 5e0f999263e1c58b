// The restore on real control planes: the sample's Clusters backed up
// through the real plugin from a source plane, restored by the test host's
// restore player into an empty target plane whose garbage collector runs
// throughout, and backed up again from the target. With the plugin's
// restore action, and without it (the backup server alone), so that what the
// action changes shows as numbers. Everything is compared real against
// real: the target's backups against the source's.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>

#include "real/real_planes.h"
#include "test_host/restore_player.h"
#include "util/format.h"

namespace cbp::real {
namespace {

using nlohmann::json;
using testhost::BackedUpItem;
using testhost::ItemIdentity;

constexpr auto kCollectorWatching = std::chrono::seconds(120);
const std::string kBareSuffix = "-bare";

testhost::RestoreReport RestoreExpectingSuccess(Planes& planes, const std::vector<BackedUpItem>& items, json mapping,
                                                bool withoutAction) {
  auto report = Restore(planes, items, std::move(mapping), withoutAction);
  EXPECT_TRUE(report.has_value()) << report.error().Text();
  return report ? *report : testhost::RestoreReport{};
}

// The garbage collector's deletions in `namespaces` of the target, once it
// is seen collecting a fresh orphan.
std::vector<Deletion> CollectedIn(Planes& planes, const std::set<std::string>& namespaces) {
  Status watching = AwaitCollectorWatching(planes.target, kCollectorWatching);
  EXPECT_TRUE(watching.has_value()) << watching.error().Text();
  auto deletions = DeletionsBy(planes.target.auditLog, kCollectorUser);
  EXPECT_TRUE(deletions.has_value()) << deletions.error().Text();
  std::vector<Deletion> out;
  for (const auto& d : deletions ? *deletions : std::vector<Deletion>{}) {
    if (namespaces.contains(d.ns) || (d.ns.empty() && d.resource != "namespaces")) out.push_back(d);
  }
  return out;
}

struct ClusterState {
  std::string name;
  bool exists = false, paused = false;
  std::string ownerOfBinding;  // its binding's owner reference UID, if it has a binding
};

class RealRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto planes = SharedPlanes();
    ASSERT_TRUE(planes.has_value()) << planes.error().Text();
    planes_ = *planes;
  }
  Planes* planes_ = nullptr;
};

// The plugin's restore: nothing is garbage-collected, every binding is
// kept, the target's backups name what the source's named, and each checked
// Cluster is resumed; c3, whose class does not exist, fails its check and
// stays paused.
TEST_F(RealRestoreTest, RoundTripThroughThePluginKeepsEverything) {
  auto first = BackUpBoth(planes_->source);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_GT(first->all.size(), 40u);
  const std::set<std::string> namespaces = NamespacesOf(first->all);

  const testhost::RestoreReport report = RestoreExpectingSuccess(*planes_, first->all, json::object(), false);
  for (const auto& f : report.executeFailed) ADD_FAILURE() << "execute failed: " << f.item.String() << ": " << f.error;
  for (const auto& f : report.createFailed) ADD_FAILURE() << "create failed: " << f.item.String() << ": " << f.error;
  ASSERT_FALSE(report.operations.empty());
  int resumedChecks = 0;
  for (const auto& op : report.operations) {
    EXPECT_TRUE(op.completed) << op.item.String() << ": " << op.error;
    if (op.item.resource == "clusters" && op.item.name == "c3") {
      EXPECT_NE(op.error.find("missing-class"), std::string::npos) << op.error;
    } else {
      EXPECT_FALSE(op.failed) << op.item.String() << ": " << op.error;
      if (op.item.resource == "clusters") ++resumedChecks;
    }
  }

  const std::vector<Deletion> collected = CollectedIn(*planes_, namespaces);
  for (const auto& d : collected) ADD_FAILURE() << "collected " << d.resource << " " << d.ns << "/" << d.name;

  // Bindings: every one restored, still there, owned by its Cluster's new
  // UID. A binding whose Cluster is in no backup (the sample's c9) has no
  // owner to get back.
  std::set<std::pair<std::string, std::string>> backedUpClusters;
  for (const auto& item : first->all) {
    if (item.resource == "clusters") backedUpClusters.insert({item.Identity().ns, item.Identity().name});
  }
  int bindings = 0;
  for (const auto& item : first->all) {
    if (item.resource != "clusterresourcesetbindings") continue;
    const ItemIdentity id = item.Identity();
    if (!backedUpClusters.contains({id.ns, id.name})) continue;
    ++bindings;
    auto got = planes_->target.rest->Get(testhost::ResourcePath("addons.cluster.x-k8s.io", "v1beta1", id.ns,
                                                                id.resource, id.name));
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->status, 200) << "binding " << id.String() << " lost";
    auto cluster = planes_->target.rest->Get(testhost::ResourcePath("cluster.x-k8s.io", "v1beta1", id.ns,
                                                                    "clusters", id.name));
    ASSERT_TRUE(cluster.has_value());
    ASSERT_EQ(cluster->status, 200);
    const json refs = got->body["metadata"].value("ownerReferences", json::array());
    bool owned = false;
    for (const json& ref : refs) owned |= ref.value("uid", "") == cluster->body["metadata"].value("uid", "");
    EXPECT_TRUE(owned) << id.String() << ": " << refs.dump();
  }
  EXPECT_GT(bindings, 0);

  // Clusters: resumed once checked, c3 paused.
  int clusters = 0, resumed = 0;
  for (const auto& item : first->all) {
    if (item.resource != "clusters") continue;
    ++clusters;
    const ItemIdentity id = item.Identity();
    auto got = planes_->target.rest->Get(testhost::ResourcePath("cluster.x-k8s.io", "v1beta1", id.ns, "clusters", id.name));
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->status, 200) << id.String();
    const bool paused = got->body.value("spec", json::object()).value("paused", false);
    if (id.name == "c3") {
      EXPECT_TRUE(paused) << "c3 was resumed";
    } else {
      EXPECT_FALSE(paused) << id.String() << " stayed paused";
    }
    resumed += paused ? 0 : 1;
  }
  EXPECT_EQ(resumed, resumedChecks);

  // The target's backups name what the source's named.
  auto second = BackUpBoth(planes_->target);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  std::size_t identities = 0;
  for (const std::string& approach : kApproaches) {
    const auto want = IdentitiesIn(first->byApproach[approach], namespaces, true);
    const auto got = IdentitiesIn(second->byApproach[approach], namespaces, true);
    for (const auto& id : want) EXPECT_TRUE(got.contains(id)) << approach << ": lost " << id.String();
    for (const auto& id : got) EXPECT_TRUE(want.contains(id)) << approach << ": gained " << id.String();
    identities += want.size();
  }
  std::cout << "round trip through the plugin: " << report.created.size() << " created, " << report.operations.size()
            << " operations in " << report.rounds << " rounds, " << collected.size() << " collected, " << bindings
            << " bindings kept, " << identities << " identifiers named again by both approaches (" 
            << first->byApproach["quarrow"].size() << " selective, " << first->byApproach["quarrow-everything"].size()
            << " everything), " << resumed << " of " << clusters << " Clusters resumed\n";
}

// The backup server alone (no restore action), into the same target with
// every namespace mapped to a fresh one: the objects come back without
// owner references. What the garbage collector then deletes, which bindings
// are lost, which Clusters stay paused, and what a backup of the restored
// objects still names.
TEST_F(RealRestoreTest, WithoutTheRestoreActionOwnerReferencesAreLost) {
  auto first = BackUpBoth(planes_->source);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  const std::set<std::string> namespaces = NamespacesOf(first->all);
  json mapping = json::object();
  std::set<std::string> mapped;
  for (const std::string& ns : namespaces) {
    mapping[ns] = ns + kBareSuffix;
    mapped.insert(ns + kBareSuffix);
  }
  // The backup server's own Service action lets the server pick a new
  // address (the target has the first restore's Services at the old ones).
  std::vector<BackedUpItem> items = first->all;
  for (auto& item : items) {
    if (item.resource != "services" || !item.object.contains("spec")) continue;
    json& spec = item.object["spec"];
    if (spec.value("clusterIP", "") == "None") continue;
    spec.erase("clusterIP");
    spec.erase("clusterIPs");
  }
  const testhost::RestoreReport report = RestoreExpectingSuccess(*planes_, items, mapping, true);
  EXPECT_TRUE(report.operations.empty());
  for (const auto& f : report.createFailed) ADD_FAILURE() << "create failed: " << f.item.String() << ": " << f.error;

  const std::vector<Deletion> collected = CollectedIn(*planes_, mapped);
  int bindings = 0, bindingsLost = 0, bindingsOwned = 0, clusters = 0, paused = 0;
  for (const auto& item : first->all) {
    const ItemIdentity id = item.Identity();
    if (id.ns.empty()) continue;
    if (item.resource == "clusterresourcesetbindings") {
      ++bindings;
      auto got = planes_->target.rest->Get(testhost::ResourcePath("addons.cluster.x-k8s.io", "v1beta1",
                                                                  id.ns + kBareSuffix, id.resource, id.name));
      ASSERT_TRUE(got.has_value());
      if (got->status != 200) {
        ++bindingsLost;
      } else if (got->body["metadata"].contains("ownerReferences")) {
        ++bindingsOwned;
      }
    }
    if (item.resource == "clusters") {
      ++clusters;
      auto got = planes_->target.rest->Get(
          testhost::ResourcePath("cluster.x-k8s.io", "v1beta1", id.ns + kBareSuffix, "clusters", id.name));
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(got->status, 200) << id.String();
      paused += got->body.value("spec", json::object()).value("paused", false) ? 1 : 0;
    }
  }
  // No object has an owner reference, so there is nothing to collect; no
  // binding names its Cluster; every Cluster stays as the backup stored it.
  EXPECT_TRUE(collected.empty());
  EXPECT_EQ(bindingsOwned, 0);
  EXPECT_EQ(paused, clusters);

  // What the next backup of the restored Clusters names, mapped back.
  auto second = BackUpBoth(planes_->target);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  std::string line;
  for (const std::string& approach : kApproaches) {
    const auto want = IdentitiesIn(first->byApproach[approach], namespaces, false);
    std::set<ItemIdentity> got;
    for (ItemIdentity id : IdentitiesIn(second->byApproach[approach], mapped, false)) {
      id.ns.resize(id.ns.size() - kBareSuffix.size());
      got.insert(id);
    }
    std::size_t kept = 0;
    for (const auto& id : want) kept += got.contains(id) ? 1 : 0;
    // The selective approach follows owner references; backup-everything
    // takes every object of the namespace and does not need them.
    if (approach == "quarrow") {
      EXPECT_LT(kept, want.size()) << approach;
    }
    line += Sprintf(" %s: %d of %d namespaced identifiers named again;", approach, static_cast<long long>(kept),
                    static_cast<long long>(want.size()));
  }
  std::cout << "restore without the action: " << report.created.size() << " created, " << collected.size()
            << " collected, " << bindingsLost << " of " << bindings << " bindings lost (" << bindingsOwned
            << " owned), " << paused << " of " << clusters << " Clusters paused;" << line << "\n";
}

}  // namespace
}  // namespace cbp::real
