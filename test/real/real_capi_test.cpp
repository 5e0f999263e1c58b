// Cluster API's own controllers after a restore: the sample's Clusters
// backed up through the plugin from a source plane (no controllers there,
// the objects carrying the status of provisioned clusters) and restored
// into an empty target where Cluster API's core, kubeadm bootstrap and
// kubeadm control-plane managers already run (test/real/run-two-control-
// planes --cluster-api-controllers), with a stand-in Qelvar provider that
// marks provisioned only the infrastructure restored from the backup. After
// a fixed window past the resume, the target's audit log says what the
// controllers created, deleted and wrote, and when.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "kube/client_config.h"
#include "qelvar_provider.h"
#include "real/real_planes.h"
#include "support/build_paths.h"
#include "test_host/restore_player.h"
#include "util/format.h"

namespace cbp::real {
namespace {

using nlohmann::json;
using testhost::BackedUpItem;
using testhost::ItemIdentity;
using Clock = std::chrono::steady_clock;

// Long enough for every controller to have seen every object once the last
// Cluster is resumed (their resync is 10 minutes; the first pass over each
// object comes from its watch at once).
constexpr auto kWindow = std::chrono::seconds(75);
constexpr auto kControllersLimit = std::chrono::seconds(420);
constexpr const char* kClusterNameLabel = "cluster.x-k8s.io/cluster-name";
// The kinds whose creation or deletion stands for something an operator
// would see: a new or lost node, a new bootstrap, a new credential.
const std::vector<std::string> kCountedResources = {"machines", "machinesets", "kubeadmconfigs", "qelvarmachines",
                                                     "secrets"};

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : value;
}

// One successful write from the audit log.
struct Write {
  std::string user, verb, group, resource, subresource, ns, name;
  std::string time;  // the answer's time, RFC 3339 with microseconds (compares as text)
  json request;      // the request's body, where the policy keeps it
};

Result<std::vector<Write>> WritesIn(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(Errorf("cannot read the audit log %s", path));
  std::vector<Write> out;
  std::string line;
  while (std::getline(in, line)) {
    json event = json::parse(line, nullptr, false);
    if (!event.is_object() || event.value("stage", "") != "ResponseComplete") continue;
    const int code = event.value("responseStatus", json::object()).value("code", 0);
    if (code < 200 || code >= 300) continue;
    const json ref = event.value("objectRef", json::object());
    out.push_back({event.value("user", json::object()).value("username", ""), event.value("verb", ""),
                   ref.value("apiGroup", ""), ref.value("resource", ""), ref.value("subresource", ""),
                   ref.value("namespace", ""), ref.value("name", ""), event.value("stageTimestamp", ""),
                   event.value("requestObject", json())});
  }
  return out;
}

std::set<std::string> Split(const std::string& text) {
  std::set<std::string> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) out.insert(part);
  }
  return out;
}

// The Cluster each backed-up object belongs to: its Cluster's name label,
// or its own name for a Cluster.
std::map<ItemIdentity, std::string> ClusterOfEach(const std::vector<BackedUpItem>& items) {
  std::map<ItemIdentity, std::string> out;
  for (const auto& item : items) {
    const ItemIdentity id = item.Identity();
    if (item.resource == "clusters" && item.group == "cluster.x-k8s.io") {
      out[id] = id.name;
      continue;
    }
    const json labels = item.object["metadata"].value("labels", json::object());
    if (labels.contains(kClusterNameLabel)) out[id] = labels[kClusterNameLabel].get<std::string>();
  }
  return out;
}

// When each Cluster was resumed: the last write of `restorer` to it whose
// body names `paused` (ns/name -> time).
std::map<std::string, std::string> ResumeTimes(const std::vector<Write>& writes, const std::string& restorer) {
  std::map<std::string, std::string> out;
  for (const Write& w : writes) {
    if (w.user != restorer || w.resource != "clusters" || w.group != "cluster.x-k8s.io" || w.subresource != "") continue;
    if ((w.verb != "patch" && w.verb != "update") || w.request.dump().find("paused") == std::string::npos) continue;
    out[w.ns + "/" + w.name] = w.time;
  }
  return out;
}

// The existing infrastructure, as the stand-in provider is told: every
// QelvarCluster and QelvarMachine of the backup (a machine with the
// addresses its status had), in the namespaces the restore puts them.
std::vector<qelvar::ExistingInfrastructure> ExistingFrom(const std::vector<BackedUpItem>& items) {
  std::vector<qelvar::ExistingInfrastructure> out;
  for (const auto& item : items) {
    const std::string kind = item.object.value("kind", "");
    if (kind != "QelvarCluster" && kind != "QelvarMachine") continue;
    const ItemIdentity id = item.Identity();
    json addresses = item.object.value("status", json::object()).value("addresses", json::array());
    out.push_back({kind, id.ns, id.name, addresses});
  }
  return out;
}

// The stand-in provider, in a thread of its own, as long as it lives.
class ProviderThread {
 public:
  ProviderThread(kube::ClientConfig config, std::vector<qelvar::ExistingInfrastructure> existing)
      : provider_(std::move(config), std::move(existing)),
        thread_([this] { provider_.Run(std::chrono::milliseconds(500), stop_); }) {}
  ~ProviderThread() {
    stop_.store(true);
    thread_.join();
  }
  int Patched() const { return provider_.Patched(); }

 private:
  std::atomic<bool> stop_{false};
  qelvar::QelvarProvider provider_;
  std::thread thread_;
};

// An owner reference as Cluster API's rules compare them: group, kind and
// whether it is the controller (versions move as controllers rewrite them).
std::string OwnerString(const json& ref) {
  std::string apiVersion = ref.value("apiVersion", "");
  const std::string group = apiVersion.find('/') == std::string::npos ? "" : apiVersion.substr(0, apiVersion.find('/'));
  return Sprintf("%s/%s/%t", group, ref.value("kind", ""), ref.value("controller", false));
}

// Cluster API's owner-reference rules by kind: each alternative is the
// exact, sorted list of owners an object of that kind may have. The
// Qelvar kinds follow the rules for an infrastructure provider's kinds. A
// template is owned by every ClusterClass that names it (the ClusterClass
// controller adds each class as an owner; the sample's cc1 and cc2 share
// their control plane template).
using Alternatives = std::vector<std::vector<std::string>>;
const std::map<std::string, Alternatives>& OwnerRules() {
  static const std::string cluster = "cluster.x-k8s.io/Cluster/false",
                           clusterController = "cluster.x-k8s.io/Cluster/true",
                           clusterClass = "cluster.x-k8s.io/ClusterClass/false",
                           machineDeployment = "cluster.x-k8s.io/MachineDeployment/true",
                           machineSet = "cluster.x-k8s.io/MachineSet/true",
                           machinePool = "cluster.x-k8s.io/MachinePool/true",
                           machine = "cluster.x-k8s.io/Machine/true",
                           crs = "addons.cluster.x-k8s.io/ClusterResourceSet/false",
                           kcp = "controlplane.cluster.x-k8s.io/KubeadmControlPlane/true",
                           kubeadmConfig = "bootstrap.cluster.x-k8s.io/KubeadmConfig/true";
  static const std::map<std::string, Alternatives> rules = {
      {"Cluster", {{}}},
      {"ClusterClass", {{}}},
      {"MachineDeployment", {{cluster}}},
      {"MachineSet", {{machineDeployment}}},
      {"Machine", {{machineSet}, {machinePool}, {kcp}}},
      {"MachineHealthCheck", {{cluster}}},
      {"ClusterResourceSet", {{}}},
      {"ClusterResourceSetBinding", {{crs}, {crs, crs}}},
      {"KubeadmControlPlane", {{cluster}, {clusterController}}},
      {"KubeadmControlPlaneTemplate", {{clusterClass}, {clusterClass, clusterClass}}},
      {"KubeadmConfig", {{machine}, {cluster, machinePool}}},
      {"KubeadmConfigTemplate", {{cluster}, {clusterClass}, {clusterClass, clusterClass}}},
      {"QelvarMachine", {{machine}}},
      {"QelvarMachineTemplate", {{cluster}, {clusterClass}, {clusterClass, clusterClass}}},
      {"QelvarCluster", {{cluster}, {clusterController}}},
      {"QelvarClusterTemplate", {{clusterClass}, {clusterClass, clusterClass}}},
      {"Secret", {{kcp}, {kubeadmConfig}}},
  };
  return rules;
}

// "" when `object` holds owners its kind's rule allows, else what it holds.
std::string OwnerDifference(const json& object) {
  if (!object.is_object()) return "";
  const auto rule = OwnerRules().find(object.value("kind", ""));
  if (rule == OwnerRules().end()) return "";
  std::vector<std::string> got;
  for (const json& ref : object["metadata"].value("ownerReferences", json::array())) got.push_back(OwnerString(ref));
  std::sort(got.begin(), got.end());
  for (auto want : rule->second) {
    std::sort(want.begin(), want.end());
    if (got == want) return "";
  }
  std::string text;
  for (const auto& g : got) text += (text.empty() ? "" : ", ") + g;
  return "[" + text + "]";
}

// The object `item` names, as `plane` holds it now (null when it is gone).
json Current(Plane& plane, const BackedUpItem& item, const std::string& ns) {
  const std::string apiVersion = item.object.value("apiVersion", "");
  const auto slash = apiVersion.find('/');
  const std::string group = slash == std::string::npos ? "" : apiVersion.substr(0, slash);
  const std::string version = slash == std::string::npos ? apiVersion : apiVersion.substr(slash + 1);
  auto got = plane.rest->Get(testhost::ResourcePath(group, version, ns, item.resource, item.Identity().name));
  if (!got || got->status != 200) return json();
  return got->body;
}

// What Cluster API's controllers did in the target, from its audit log.
struct ControllersDid {
  std::map<std::string, int> created, deleted;  // by resource
  std::vector<std::string> createdNames, deletedNames;
  // Writes to an object of a Cluster before it was resumed (or of a
  // Cluster never resumed): those that only add a finalizer or write the
  // status (where a paused object says it is paused), and the others.
  std::vector<std::string> earlyWrites, earlyFinalizerWrites, earlyStatusWrites;
  // Writes before the resume that only drop a binding's Cluster owner.
  std::vector<std::string> earlyBindingMigrations;
  std::string lastResume;
};

// A write whose body changes nothing but metadata.finalizers (and names the
// resourceVersion it expects).
bool OnlyFinalizers(const json& request) {
  if (!request.is_object() || request.size() != 1 || !request.contains("metadata")) return false;
  for (const auto& [member, value] : request["metadata"].items()) {
    if (member != "finalizers" && member != "resourceVersion") return false;
  }
  return true;
}

// A write of a ClusterResourceSetBinding that only sets its owners, none a
// Cluster: Cluster API's binding controller moving a binding of the form
// before its release 1.4 (its Cluster as an owner, as the sample's are) to
// today's. That controller and the ClusterResourceSet controller look at
// the pause of the binding and of the set, never at the Cluster's.
bool DropsBindingsClusterOwner(const Write& w) {
  if (w.resource != "clusterresourcesetbindings" || !w.request.is_object() || w.request.size() != 1 ||
      !w.request.contains("metadata")) {
    return false;
  }
  const json& metadata = w.request["metadata"];
  if (!metadata.contains("ownerReferences")) return false;
  for (const auto& [member, value] : metadata.items()) {
    if (member != "ownerReferences" && member != "resourceVersion") return false;
  }
  for (const json& ref : metadata["ownerReferences"]) {
    if (ref.value("kind", "") == "Cluster") return false;
  }
  return true;
}

// Kubernetes Events: what a controller reports, not an object of a Cluster.
bool IsEvent(const std::string& resource) { return resource == "events"; }

ControllersDid ReadWhatControllersDid(const Planes& planes, const std::vector<BackedUpItem>& items,
                                      const std::set<std::string>& namespaces) {
  ControllersDid did;
  auto writes = WritesIn(planes.target.auditLog);
  EXPECT_TRUE(writes.has_value()) << writes.error().Text();
  if (!writes) return did;
  const std::set<std::string> controllers = Split(Env("CBP_CLUSTER_API_CONTROLLER_USERS"));
  EXPECT_FALSE(controllers.empty());
  const auto clusterOf = ClusterOfEach(items);
  const auto resumed = ResumeTimes(*writes, "cbp-admin");
  for (const auto& [cluster, time] : resumed) did.lastResume = std::max(did.lastResume, time);
  for (const Write& w : *writes) {
    if (!controllers.contains(w.user) || !namespaces.contains(w.ns) || IsEvent(w.resource)) continue;
    const std::string what = Sprintf("%s %s/%s by %s at %s", w.resource, w.ns, w.name, w.user, w.time);
    if (w.verb == "create" && w.subresource.empty()) {
      ++did.created[w.resource];
      did.createdNames.push_back(what);
    }
    if (w.verb == "delete" || w.verb == "deletecollection") {
      ++did.deleted[w.resource];
      did.deletedNames.push_back(what);
    }
    const auto of = clusterOf.find(ItemIdentity{w.group, w.resource, w.ns, w.name});
    if (of == clusterOf.end()) continue;
    const auto resume = resumed.find(w.ns + "/" + of->second);
    if (resume != resumed.end() && w.time >= resume->second) continue;
    const std::string line = Sprintf("%s %s %s%s %s/%s at %s (Cluster %s resumed %s)", w.user, w.verb, w.resource,
                                     w.subresource.empty() ? "" : "/" + w.subresource, w.ns, w.name, w.time,
                                     of->second, resume == resumed.end() ? std::string("never") : resume->second);
    if (w.subresource == "status") {
      did.earlyStatusWrites.push_back(line);
    } else if (OnlyFinalizers(w.request)) {
      did.earlyFinalizerWrites.push_back(line);
    } else if (DropsBindingsClusterOwner(w)) {
      did.earlyBindingMigrations.push_back(line);
    } else {
      did.earlyWrites.push_back(line + ": " + w.request.dump());
    }
  }
  return did;
}

std::string CountsLine(const std::map<std::string, int>& counts) {
  std::string out;
  for (const std::string& r : kCountedResources) {
    out += Sprintf("%s%s %d", out.empty() ? "" : ", ", r, static_cast<long long>(counts.contains(r) ? counts.at(r) : 0));
  }
  for (const auto& [r, n] : counts) {
    if (std::find(kCountedResources.begin(), kCountedResources.end(), r) == kCountedResources.end()) {
      out += Sprintf(", %s %d", r, static_cast<long long>(n));
    }
  }
  return out;
}

// What the target holds after the window, object by object of the backup:
// the bindings kept, and the owners of each object against Cluster API's
// rules (a difference counts where the source's object had none).
struct TargetHolds {
  int bindings = 0, checked = 0, sourceDifferences = 0;
  std::vector<std::string> bindingsLost, ownerDifferences;
  std::string Summary() const {
    return Sprintf("%d of %d bindings lost; %d owner-reference differences from Cluster API's rules in %d objects "
                   "checked (%d already in the source)",
                   static_cast<long long>(bindingsLost.size()), static_cast<long long>(bindings),
                   static_cast<long long>(ownerDifferences.size()), static_cast<long long>(checked),
                   static_cast<long long>(sourceDifferences));
  }
};

class RealCapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto planes = SharedPlanes(cbp::paths::Source("test/real/capi-fixtures"));
    ASSERT_TRUE(planes.has_value()) << planes.error().Text();
    planes_ = *planes;
    const std::string start = Env("CBP_CLUSTER_API_CONTROLLERS_START"), ready = Env("CBP_CLUSTER_API_CONTROLLERS_READY");
    ASSERT_FALSE(start.empty() || ready.empty())
        << "run this test through test/real/run-two-control-planes --cluster-api-controllers";
    // The definitions are installed: the launcher may start the managers.
    std::ofstream(start).put('\n');
    const auto deadline = Clock::now() + kControllersLimit;
    while (!std::filesystem::exists(ready)) {
      ASSERT_LT(Clock::now(), deadline) << "Cluster API's managers were not ready within "
                                        << kControllersLimit.count() << " s";
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    kube::LoadOptions options;
    options.ExplicitPath = Env("CBP_QELVAR_PROVIDER_KUBECONFIG");
    auto config = kube::LoadClientConfig(options);
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    providerConfig_ = *config;
  }

  // Backs up every Cluster of the source, starts the stand-in provider for
  // what the backup holds, restores it (through the plugin's restore
  // action unless `withoutAction`), and waits the window.
  struct Scenario {
    Backups backup;
    testhost::RestoreReport report;
    int provisioned = 0;
    std::set<std::string> refusedClusters;  // ns/name
  };
  Scenario Run(bool withoutAction, const std::function<void(const Backups&)>& afterRestore) {
    Scenario s;
    auto backup = BackUpBoth(planes_->source);
    EXPECT_TRUE(backup.has_value()) << backup.error().Text();
    if (!backup) return s;
    s.backup = std::move(*backup);
    ProviderThread provider(providerConfig_, ExistingFrom(s.backup.all));
    auto report = Restore(*planes_, s.backup.all, json::object(), withoutAction);
    EXPECT_TRUE(report.has_value()) << report.error().Text();
    if (report) s.report = std::move(*report);
    for (const auto& f : s.report.createFailed) {
      // The sample's e1 names a worker class its ClusterClass does not
      // have: Cluster API's admission refuses it on any server.
      if (f.item.resource == "clusters" && f.item.name == "e1" &&
          f.error.find("does not exist in ClusterClass") != std::string::npos) {
        std::cout << "  refused by Cluster API's admission, as on any server: " << f.item.String() << ": " << f.error
                  << "\n";
        s.refusedClusters.insert(f.item.ns + "/" + f.item.name);
        continue;
      }
      ADD_FAILURE() << "create failed: " << f.item.String() << ": " << f.error;
    }
    for (const auto& f : s.report.executeFailed) ADD_FAILURE() << "execute failed: " << f.item.String() << ": " << f.error;
    afterRestore(s.backup);
    std::this_thread::sleep_for(kWindow);
    s.provisioned = provider.Patched();
    return s;
  }

  static TargetHolds CheckWhatTargetHolds(Planes& planes, const Scenario& s) {
    TargetHolds holds;
    std::set<std::string> clusters;
    for (const auto& item : s.backup.all) {
      if (item.resource == "clusters" && item.group == "cluster.x-k8s.io") {
        clusters.insert(item.Identity().ns + "/" + item.Identity().name);
      }
    }
    for (const auto& item : s.backup.all) {
      const ItemIdentity id = item.Identity();
      const json now = Current(planes.target, item, id.ns);
      if (item.resource == "clusterresourcesetbindings") {
        const std::string cluster = id.ns + "/" + item.object.value("spec", json::object()).value("clusterName", "");
        if (!clusters.contains(cluster)) {
          std::cout << "  binding " << id.String() << " of " << cluster << ", a Cluster not in the backup: "
                    << (now.is_null() ? "deleted by Cluster API" : "kept") << "\n";
          continue;
        }
        ++holds.bindings;
        if (now.is_null()) holds.bindingsLost.push_back(id.String());
      }
      if (now.is_null()) continue;
      // An object of a Cluster the target refused has lost its owner with it.
      const json labels = item.object["metadata"].value("labels", json::object());
      bool ofRefused = s.refusedClusters.contains(id.ns + "/" + labels.value(kClusterNameLabel, std::string()));
      for (const json& ref : item.object["metadata"].value("ownerReferences", json::array())) {
        ofRefused |= ref.value("kind", "") == "Cluster" && s.refusedClusters.contains(id.ns + "/" + ref.value("name", ""));
      }
      if (ofRefused || !OwnerRules().contains(now.value("kind", ""))) continue;
      const std::string inSource = OwnerDifference(Current(planes.source, item, id.ns));
      const std::string inTarget = OwnerDifference(now);
      ++holds.checked;
      if (!inSource.empty()) {
        ++holds.sourceDifferences;
        std::cout << "  the source's " << id.String() << " differs from Cluster API's rules already: " << inSource << "\n";
      }
      if (!inTarget.empty() && inTarget != inSource) {
        holds.ownerDifferences.push_back(id.String() + " holds owners " + inTarget + ", Cluster API's rules give otherwise" +
                                         (inSource.empty() ? "" : " (the source held " + inSource + ")"));
      }
    }
    return holds;
  }

  Planes* planes_ = nullptr;
  kube::ClientConfig providerConfig_;
};

// Through the plugin's restore action, resuming on: once each checked
// Cluster is resumed, Cluster API's controllers create and delete nothing,
// wrote nothing of a Cluster before its resume (beyond their finalizers,
// the status that says the object is paused, and a binding's Cluster owner
// dropped, which Cluster API does whatever the pause), every binding is kept,
// every restored object holds the owners Cluster API's rules give its kind
// (where the source's did), and c3, whose class does not exist, stays
// paused and untouched.
TEST_F(RealCapiTest, AfterTheRestoreAndResumeClusterApiCreatesAndDeletesNothing) {
  const Scenario s = Run(false, [](const Backups&) {});
  ASSERT_FALSE(s.backup.all.empty());
  ASSERT_FALSE(s.report.operations.empty());
  for (const auto& op : s.report.operations) {
    EXPECT_TRUE(op.completed) << op.item.String() << ": " << op.error;
    if (op.item.resource == "clusters" && op.item.name == "c3") {
      EXPECT_NE(op.error.find("missing-class"), std::string::npos) << op.error;
    } else if (op.item.resource == "clusters" && s.refusedClusters.contains(op.item.ns + "/" + op.item.name)) {
      EXPECT_NE(op.error.find("was not restored"), std::string::npos) << op.error;
    } else {
      EXPECT_FALSE(op.failed) << op.item.String() << ": " << op.error;
    }
  }
  const std::set<std::string> namespaces = NamespacesOf(s.backup.all);
  const ControllersDid did = ReadWhatControllersDid(*planes_, s.backup.all, namespaces);

  for (const auto& c : did.createdNames) ADD_FAILURE() << "Cluster API created " << c;
  for (const auto& d : did.deletedNames) {
    // A binding of a Cluster that is not in the backup (the sample's c9)
    // is deleted by Cluster API on any server: its Cluster does not exist.
    if (!d.starts_with("clusterresourcesetbindings ns1/c9 ")) ADD_FAILURE() << "Cluster API deleted " << d;
  }
  for (const auto& w : did.earlyWrites) ADD_FAILURE() << "written before its Cluster was resumed: " << w;
  for (const auto& w : did.earlyFinalizerWrites) std::cout << "  finalizer added before the resume: " << w << "\n";
  for (const auto& w : did.earlyStatusWrites) std::cout << "  status written before the resume: " << w << "\n";
  for (const auto& w : did.earlyBindingMigrations) {
    std::cout << "  a binding's Cluster owner dropped before the resume: " << w << "\n";
  }

  const TargetHolds holds = CheckWhatTargetHolds(*planes_, s);
  for (const auto& lost : holds.bindingsLost) ADD_FAILURE() << "binding lost: " << lost;
  for (const auto& d : holds.ownerDifferences) ADD_FAILURE() << d;
  EXPECT_GT(holds.bindings, 0);

  auto c3 = planes_->target.rest->Get(testhost::ResourcePath("cluster.x-k8s.io", kBackupVersion, "ns1", "clusters", "c3"));
  ASSERT_TRUE(c3.has_value());
  ASSERT_EQ(c3->status, 200);
  EXPECT_TRUE(c3->body.value("spec", json::object()).value("paused", false)) << "c3 was resumed";

  std::cout << "Cluster API after the restore through the plugin (window " << kWindow.count()
            << " s after the restore ended; last resume at " << did.lastResume << "): created: "
            << CountsLine(did.created) << "; deleted: " << CountsLine(did.deleted) << "; "
            << did.earlyWrites.size() << " other writes, " << did.earlyFinalizerWrites.size() << " finalizers added, "
            << did.earlyStatusWrites.size() << " status writes and " << did.earlyBindingMigrations.size()
            << " bindings' Cluster owners dropped before a Cluster's resume; " << holds.Summary() << "; "
            << s.provisioned << " infrastructure objects marked provisioned by the stand-in\n";
}

// The contrast: the same restore without the restore action, the Clusters
// then unpaused by hand, as an operator restoring with the backup server
// alone would. What Cluster API then creates and deletes is recorded.
TEST_F(RealCapiTest, WithoutTheRestoreActionClusterApiRebuilds) {
  if (Env("CBP_REAL_CAPI_CONTRAST") != "1") GTEST_SKIP() << "the contrast runs with CBP_REAL_CAPI_CONTRAST=1";
  Planes& planes = *planes_;
  std::vector<std::string> unpauseRefused;
  const Scenario s = Run(true, [&planes, &unpauseRefused](const Backups& backup) {
    for (const auto& item : backup.all) {
      if (item.resource != "clusters" || item.group != "cluster.x-k8s.io") continue;
      const ItemIdentity id = item.Identity();
      auto done = planes.target.rest->MergePatch(
          testhost::ResourcePath("cluster.x-k8s.io", kBackupVersion, id.ns, "clusters", id.name),
          {{"metadata", {{"annotations", {{"cluster.x-k8s.io/paused", nullptr}}}}}, {"spec", {{"paused", false}}}});
      ASSERT_TRUE(done.has_value()) << "unpausing " << id.String() << ": " << done.error().Text();
      // A Cluster the target refused at the restore is not there; one whose
      // class does not exist Cluster API's admission may refuse to change.
      if (done->status != 200) {
        unpauseRefused.push_back(Sprintf("%s: %d %s", id.String(), static_cast<long long>(done->status),
                                         done->body.is_object() ? done->body.value("message", "") : ""));
      }
    }
  });
  for (const auto& r : unpauseRefused) std::cout << "  unpausing refused: " << r << "\n";
  const std::set<std::string> namespaces = NamespacesOf(s.backup.all);
  const ControllersDid did = ReadWhatControllersDid(planes, s.backup.all, namespaces);
  const TargetHolds holds = CheckWhatTargetHolds(planes, s);
  std::cout << "Cluster API after the restore without the action, Clusters unpaused by hand (window "
            << kWindow.count() << " s): created: " << CountsLine(did.created) << "; deleted: " << CountsLine(did.deleted)
            << "; " << holds.Summary() << "; " << s.provisioned
            << " infrastructure objects marked provisioned by the stand-in\n";
  for (const auto& lost : holds.bindingsLost) std::cout << "  binding lost: " << lost << "\n";
  for (const auto& d : holds.ownerDifferences) std::cout << "  " << d << "\n";
  for (const auto& c : did.createdNames) std::cout << "  created " << c << "\n";
  for (const auto& d : did.deletedNames) std::cout << "  deleted " << d << "\n";
}

}  // namespace
}  // namespace cbp::real
