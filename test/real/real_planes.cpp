/*
 * Prepares the two control planes once per process and gives the suites the operations they run
 * against them. The preparation connects to both servers, installs the definitions into each,
 * loads the sample and then an optional overlay into the source, and gives the target its
 * ConfigMaps. That order matters: custom objects need their definitions first, and the overlay
 * needs the UIDs recorded while the sample was loaded. Backups and restores then start the plugin
 * with a plane's kubeconfig and hand the server address to the test host. Failed steps come back
 * as Status or Result values, mostly wrapped with the plane or object concerned.
 */
#include "real/real_planes.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kube/client_config.h"
#include "support/build_paths.h"
#include "util/format.h"

namespace cbp::real {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Applies to each plane's installation separately, since every InstallDefinitions call is given
// the whole limit.
constexpr auto kDefinitionsLimit = std::chrono::seconds(120);
// One limit for all the sample's orphans together, not for each of them.
constexpr auto kCollectorLimit = std::chrono::seconds(180);

// An unset variable and an empty one both give an empty string, so callers need only test empty().
// The null check is needed because a std::string must not be built from a null pointer.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : value;
}

// Reads the server's URL, CA and token from the kubeconfig for the test's own requests, and keeps
// the file's path for launching the plugin. The etcd URL and audit log path are only stored, so an
// empty one does not fail here.
Status OpenPlane(Plane& plane, const std::string& name, const std::string& kubeconfig, const std::string& etcd,
                 const std::string& audit) {
  plane.name = name;
  plane.kubeconfig = kubeconfig;
  plane.etcdUrl = etcd;
  plane.auditLog = audit;
  kube::LoadOptions options;
  options.ExplicitPath = kubeconfig;
  auto config = kube::LoadClientConfig(options);
  if (!config) return Fail(Wrapf(config.error(), "loading %s", kubeconfig));
  plane.address = {config->Host, config->CaData, config->BearerToken};
  plane.rest = std::make_unique<testhost::KubeRest>(plane.address);
  return {};
}

// Creates `object` at `collection`; one that exists already is kept.
Status CreateKept(testhost::KubeRest& rest, const std::string& collection, const json& object) {
  auto reply = rest.Post(collection, object);
  if (!reply) return Fail(reply.error());
  // 409 means the name is taken. The existing object is left as it is, even if its content differs
  // from `object`, which lets callers ask for the same namespace repeatedly.
  if (reply->status != 201 && reply->status != 409) {
    return Fail(Errorf("creating %s in %s answered %d: %s", object["metadata"].value("name", ""), collection,
                       reply->status, reply->body.dump()));
  }
  return {};
}

Status EnsureNamespace(testhost::KubeRest& rest, const std::string& ns) {
  return CreateKept(rest, "/api/v1/namespaces", {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
}

// Waits until every object the sample's loading left without an owner is
// gone from the source, so that the first backup sees a settled source.
Status AwaitSourceCollector(Plane& source, const LoadReport& report) {
  // A set, so a path reported more than once is polled once.
  std::set<std::string> waiting;
  for (const auto& o : OrphansOf(report)) waiting.insert(o.path);
  const auto deadline = Clock::now() + kCollectorLimit;
  while (!waiting.empty()) {
    for (auto it = waiting.begin(); it != waiting.end();) {
      auto reply = source.rest->Get(*it);
      if (!reply) return Fail(reply.error());
      // Only a 404 counts as gone; with any other status the object stays in the set for the next
      // pass. erase() returns the following iterator, as the erased one can no longer be advanced.
      it = reply->status == 404 ? waiting.erase(it) : std::next(it);
    }
    if (waiting.empty()) break;
    // Checked after a full pass, so every object is asked for at least once and one that vanished
    // in the last pass still counts.
    if (Clock::now() > deadline) return Fail(Errorf("the source's collector left %s", *waiting.begin()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return {};
}

// Loads the objects of `dir` into the source, their owner references to
// the sample's objects pointed at the UIDs the source gave those.
Status LoadOverlay(Planes& planes, const std::string& dir) {
  auto objects = ReadObjectFiles(YamlFilesIn(dir));
  if (!objects) return Fail(objects.error());
  for (json& object : *objects) {
    if (!object["metadata"].contains("ownerReferences")) continue;
    for (json& ref : object["metadata"]["ownerReferences"]) {
      // The files name owners by the UIDs written in the sample, but the server assigns its own on
      // creation. `loaded.uids` maps the first to the second, so the sample must be loaded before
      // this runs. A UID that is not in the map stays unchanged.
      const auto uid = planes.loaded.uids.find(ref.value("uid", ""));
      if (uid != planes.loaded.uids.end()) ref["uid"] = uid->second;
    }
  }
  auto report = LoadObjects(*planes.source.rest, *objects);
  if (!report) return Fail(report.error());
  // A single refused overlay object fails the preparation, and the message names the first.
  // Refusals of the sample's own objects are instead kept in `planes.loaded` for the suites to
  // look at.
  if (!report->refused.empty()) {
    return Fail(Errorf("the source refused %s: %s", report->refused[0].object, report->refused[0].message));
  }
  return {};
}

// Builds everything into a unique_ptr, so a failure at any step drops the local state. What was
// already created on the servers stays there.
Result<std::unique_ptr<Planes>> Prepare(const std::string& sourceOverlay) {
  auto planes = std::make_unique<Planes>();
  const std::string definitionsDir = Env("CBP_CLUSTER_API_CRDS");
  // Only the variables without which nothing can start are checked here. The webhook ones are
  // checked per plane below, and the etcd and audit log ones not at all.
  if (Env("CBP_SOURCE_KUBECONFIG").empty() || Env("CBP_REAL_KUBECONFIG").empty() || definitionsDir.empty()) {
    return Fail(Errorf("CBP_SOURCE_KUBECONFIG, CBP_REAL_KUBECONFIG and CBP_CLUSTER_API_CRDS are not set: run this "
                       "test through test/real/run-two-control-planes (make test-real)"));
  }
  if (Status s = OpenPlane(planes->source, "source", Env("CBP_SOURCE_KUBECONFIG"), Env("CBP_SOURCE_ETCD_URL"),
                           Env("CBP_SOURCE_AUDIT_LOG"));
      !s) {
    return Fail(s.error());
  }
  if (Status s = OpenPlane(planes->target, "target", Env("CBP_REAL_KUBECONFIG"), Env("CBP_REAL_ETCD_URL"),
                           Env("CBP_REAL_AUDIT_LOG"));
      !s) {
    return Fail(s.error());
  }
  planes->caFile = ::testing::TempDir() + "/real-target-ca.crt";
  {
    // The inner block closes the stream, so the file is complete on disk before anything opens it
    // by path.
    std::ofstream ca(planes->caFile);
    ca << planes->target.address.caPem;
  }

  // Cluster API's definitions as its release installs them (v1beta2
  // stored, v1beta1 converted by its webhook), each plane through its own
  // webhook, and ours.
  const std::vector<std::string> files = YamlFilesIn(definitionsDir);
  if (files.empty()) return Fail(Errorf("no definitions in %s", definitionsDir));
  auto ours = ReadObjectFiles(YamlFilesIn(cbp::paths::Source("test/real/crds")));
  if (!ours) return Fail(ours.error());
  for (Plane* plane : {&planes->source, &planes->target}) {
    // The target's variables carry no plane name: the source reads
    // CBP_SOURCE_CONVERSION_WEBHOOK_URL, the target CBP_CONVERSION_WEBHOOK_URL.
    const std::string prefix = plane == &planes->source ? "CBP_SOURCE_" : "CBP_";
    const std::string webhookUrl = Env((prefix + "CONVERSION_WEBHOOK_URL").c_str());
    const std::string webhookCa = Env((prefix + "CONVERSION_WEBHOOK_CA").c_str());
    if (webhookUrl.empty() || webhookCa.empty()) {
      return Fail(Errorf("%sCONVERSION_WEBHOOK_URL/_CA are not set: run this test through "
                         "test/real/run-two-control-planes (make test-real)", prefix));
    }
    std::ifstream caFile(webhookCa);
    std::stringstream caBundle;
    caBundle << caFile.rdbuf();
    // A file that could not be opened shows in the stream's state; one that is merely empty shows
    // only in the copied text.
    if (!caFile || caBundle.str().empty()) return Fail(Errorf("cannot read %s", webhookCa));
    // Read afresh for each plane, because the next call changes the definitions in place with this
    // plane's webhook URL and CA. Ours are appended after it and so are installed as their files
    // have them.
    auto definitions = ReadObjectFiles(files);
    if (!definitions) return Fail(definitions.error());
    AsClusterApiInstallsThem(*definitions, webhookUrl, caBundle.str());
    definitions->insert(definitions->end(), ours->begin(), ours->end());
    if (Status s = InstallDefinitions(*plane->rest, *definitions, kDefinitionsLimit); !s) {
      return Fail(Wrapf(s.error(), "installing the definitions into the %s", plane->name));
    }
  }

  auto objects = ReadObjectFiles(YamlFilesIn(cbp::paths::Source("test/fixtures/sample-cluster/objects")));
  if (!objects) return Fail(objects.error());
  auto report = LoadObjects(*planes->source.rest, *objects);
  if (!report) return Fail(report.error());
  // Stored before the statuses are written, since WriteStatuses works from this report.
  planes->loaded = std::move(*report);
  // The source as a management cluster of provisioned clusters holds it:
  // with the status the sample's objects were written with.
  auto statuses = WriteStatuses(*planes->source.rest, *objects, planes->loaded);
  if (!statuses) return Fail(statuses.error());
  // Refused statuses are recorded and do not fail the preparation.
  planes->statusesRefused = std::move(*statuses);
  if (Status s = AwaitSourceCollector(planes->source, planes->loaded); !s) return Fail(s.error());
  // Comes after the wait above, so the overlay's objects are not part of what that wait covers,
  // and no later step waits for the collector again.
  if (!sourceOverlay.empty()) {
    if (Status s = LoadOverlay(*planes, sourceOverlay); !s) return Fail(s.error());
  }

  // The target as the backup server's install has it before a restore: the
  // plugin's configuration (in the namespaces of the Backup objects) and
  // the restore's, which asks for the Clusters to be resumed.
  auto configs = planes->source.rest->Get("/api/v1/configmaps?labelSelector=quarrow.io%2Fplugin-config");
  if (!configs) return Fail(configs.error());
  for (json config : configs->body.value("items", json::array())) {
    const std::string ns = config["metadata"].value("namespace", "");
    // Built from the name, namespace, labels and data alone. Server-set metadata must stay behind:
    // an API server refuses to create an object that already has a resourceVersion.
    json copy = {{"apiVersion", "v1"}, {"kind", "ConfigMap"},
                 {"metadata", {{"name", config["metadata"]["name"]}, {"namespace", ns},
                               {"labels", config["metadata"].value("labels", json::object())}}},
                 {"data", config.value("data", json::object())}};
    if (Status s = EnsureNamespace(*planes->target.rest, ns); !s) return Fail(s.error());
    if (Status s = CreateKept(*planes->target.rest, "/api/v1/namespaces/" + ns + "/configmaps", copy); !s) {
      return Fail(s.error());
    }
  }
  if (Status s = EnsureNamespace(*planes->target.rest, "quarrow"); !s) return Fail(s.error());
  // The value is the string "true", as ConfigMap data holds only strings. Because CreateKept
  // leaves existing objects alone, a ConfigMap of this name copied from the source above would
  // stay in force.
  const json restoreConfig = {
      {"apiVersion", "v1"}, {"kind", "ConfigMap"},
      {"metadata", {{"name", "cluster-backup-plugin-restore-config"}, {"namespace", "quarrow"},
                    {"labels", {{"quarrow.io/plugin-config", ""},
                                {"quarrow.io/cluster-backup-plugin", "RestoreItemAction"}}}}},
      {"data", {{"resume-after-restore", "true"}}}};
  if (Status s = CreateKept(*planes->target.rest, "/api/v1/namespaces/quarrow/configmaps", restoreConfig); !s) {
    return Fail(s.error());
  }
  return planes;
}

}  // namespace

Result<Planes*> SharedPlanes(const std::string& sourceOverlay) {
  // A plugin process that ends while the host writes to it must fail that
  // call, not end this process.
  ::signal(SIGPIPE, SIG_IGN);
  // At most one of the two pointers is ever set, and either one stops a second preparation. A
  // failure is therefore remembered: every later call returns the same text at once instead of
  // waiting through the limits again.
  static Planes* planes = nullptr;
  static std::string* error = nullptr;
  if (planes == nullptr && error == nullptr) {
    auto prepared = Prepare(sourceOverlay);
    if (prepared) {
      // Ownership passes to the static pointer for the rest of the process; callers borrow the
      // planes and must not delete them.
      planes = prepared->release();
    } else {
      error = new std::string(prepared.error().Text());
    }
  }
  if (error != nullptr) return Fail(Errorf("%s", *error));
  return planes;
}

testhost::LaunchOptions PluginLaunch(const std::string& kubeconfig) {
  const std::string socketDir = ::testing::TempDir() + "/real-restore-sockets";
  std::filesystem::create_directories(socketDir);
  testhost::LaunchOptions o;
  // CBP_PLUGIN_BINARY, when set, puts another binary in place of the built one.
  const std::string other = Env("CBP_PLUGIN_BINARY");
  o.pluginPath = other.empty() ? cbp::paths::Executable("cluster-backup-plugin") : other;
  o.socketDir = socketDir;
  o.env = {{"KUBECONFIG", kubeconfig}};
  return o;
}

json BackupRecord(const std::string& ns) {
  // The name is the same for every record, while the UID includes the namespace, so the two
  // approaches' records differ: "quarrow" gives uid-real-backup-quarrow.
  return {{"apiVersion", "quarrow.io/v1"}, {"kind", "Backup"},
          {"metadata", {{"name", "b1"}, {"namespace", ns}, {"uid", "uid-real-backup-" + ns}}},
          {"spec", json::object()}};
}

Result<std::vector<Deletion>> DeletionsBy(const std::string& path, const std::string& user) {
  std::ifstream in(path);
  if (!in) return Fail(Errorf("cannot read the audit log %s", path));
  std::vector<Deletion> out;
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions turns a malformed line, such as one the server is still writing,
    // into a value that is no object, and the next check skips it.
    json event = json::parse(line, nullptr, false);
    // One request may be logged at several stages. Taking only the completed one counts a delete
    // once and with its final status.
    if (!event.is_object() || event.value("stage", "") != "ResponseComplete") continue;
    if (event.value("verb", "") != "delete") continue;
    const std::string who = event.value("user", json::object()).value("username", "");
    if (who != user) continue;
    const json ref = event.value("objectRef", json::object());
    // The values follow the order of Deletion's fields. Objects of the core group have no apiGroup
    // in the event and get an empty group.
    Deletion d{who, ref.value("apiGroup", ""), ref.value("resource", ""), ref.value("namespace", ""),
               ref.value("name", ""), event.value("responseStatus", json::object()).value("code", 0)};
    // A delete answered 404 or 409 removed nothing and is left out, as is an event without a code,
    // which reads as 0.
    if (d.code >= 200 && d.code < 300) out.push_back(std::move(d));
  }
  return out;
}

Status AwaitCollectorWatching(Plane& plane, std::chrono::seconds limit) {
  // Shared by calls for both planes, so each canary of this process has its own name.
  static int made = 0;
  const std::string ns = "gc-canary";
  if (Status s = EnsureNamespace(*plane.rest, ns); !s) return Fail(s.error());
  const std::string name = Sprintf("canary-%d", ++made);
  // The owner's UID ends in the counter's last digit, which keeps the final group at twelve
  // digits: canary 3 gets ...003, canary 12 gets ...002.
  const json canary = {
      {"apiVersion", "infrastructure.cluster.x-k8s.io/v1beta1"}, {"kind", "QelvarCluster"},
      {"metadata", {{"name", name}, {"namespace", ns},
                    {"ownerReferences", json::array({{{"apiVersion", "cluster.x-k8s.io/v1beta1"}, {"kind", "Cluster"},
                                                      {"name", "absent"},
                                                      {"uid", "00000000-0000-4000-8000-00000000000" + std::to_string(made % 10)}}})}}},
      {"spec", json::object()}};
  const std::string collection = "/apis/infrastructure.cluster.x-k8s.io/v1beta1/namespaces/" + ns + "/qelvarclusters";
  auto created = plane.rest->Post(collection, canary);
  if (!created) return Fail(created.error());
  // Unlike CreateKept, 409 is a failure here: a canary left from before would not show that the
  // collector has picked up a new object.
  if (created->status != 201) return Fail(Errorf("creating the canary answered %d: %s", created->status, created->body.dump()));
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto reply = plane.rest->Get(collection + "/" + name);
    if (!reply) return Fail(reply.error());
    // The 404 is the success: nothing here deletes the canary, so its absence is taken as the
    // collector's work.
    if (reply->status == 404) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return Fail(Errorf("the %s's garbage collector did not collect %s/%s within %d s", plane.name, ns, name,
                     static_cast<long long>(limit.count())));
}

json RestoreRecord(json mapping) {
  // Name and UID are fixed, so records from repeated calls differ only in their namespace mapping.
  return {{"apiVersion", "quarrow.io/v1"}, {"kind", "Restore"},
          {"metadata", {{"name", "r1"}, {"namespace", "quarrow"}, {"uid", "uid-real-restore"}}},
          {"spec", {{"namespaceMapping", std::move(mapping)}, {"itemOperationTimeout", "3m0s"}}}};
}

Result<std::vector<testhost::BackedUpItem>> BackUp(const Plane& plane, const std::string& approach) {
  testhost::BackupThroughPluginOptions o;
  o.launch = PluginLaunch(plane.kubeconfig);
  o.source = plane.address;
  // `approach` is used as the Backup's namespace, and that is how it selects the plugin's
  // configuration.
  o.backup = BackupRecord(approach);
  o.clusterVersion = kBackupVersion;
  return testhost::BackUpThroughPlugin(o);
}

Result<Backups> BackUpBoth(const Plane& plane) {
  Backups out;
  std::set<testhost::ItemIdentity> seen;
  for (const std::string& approach : kApproaches) {
    auto items = BackUp(plane, approach);
    if (!items) return Fail(Wrapf(items.error(), "backing up the %s with %s", plane.name, approach));
    for (const auto& item : *items) {
      // insert().second is true only for an identity not seen before. If the first approach yields
      // A and B and the second B and C, `all` holds A, B, C, with B as the first approach backed
      // it up.
      if (seen.insert(item.Identity()).second) out.all.push_back(item);
    }
    // Moved only after the loop has copied what `all` needs from the items.
    out.byApproach[approach] = std::move(*items);
  }
  return out;
}

std::set<std::string> NamespacesOf(const std::vector<testhost::BackedUpItem>& items) {
  std::set<std::string> out;
  for (const auto& item : items) {
    // Cluster-scoped items have an empty namespace and add nothing.
    if (const std::string ns = item.Identity().ns; !ns.empty()) out.insert(ns);
  }
  return out;
}

Result<testhost::RestoreReport> Restore(Planes& planes, const std::vector<testhost::BackedUpItem>& items,
                                        json mapping, bool withoutAction) {
  testhost::RestoreOptions o;
  // The plugin runs with the target's admin kubeconfig, so this path does not exercise restricted
  // roles.
  o.launch = PluginLaunch(planes.target.kubeconfig);
  o.backup = items;
  o.target = planes.target.address;
  o.restore = RestoreRecord(std::move(mapping));
  o.withoutAction = withoutAction;
  o.roundInterval = std::chrono::milliseconds(1000);
  o.additionalItemsPollInterval = std::chrono::milliseconds(200);
  return testhost::PlayRestore(o);
}

std::set<testhost::ItemIdentity> IdentitiesIn(const std::vector<testhost::BackedUpItem>& items,
                                              const std::set<std::string>& namespaces, bool clusterScoped) {
  std::set<testhost::ItemIdentity> out;
  for (const auto& item : items) {
    const testhost::ItemIdentity id = item.Identity();
    // For an item without a namespace only `clusterScoped` decides. With {"ns1"} and false, an
    // item in ns1 is kept, while one in ns2 and a cluster-scoped one are dropped.
    if (id.ns.empty() ? clusterScoped : namespaces.contains(id.ns)) out.insert(id);
  }
  return out;
}

Result<std::string> WriteTokenKubeconfig(const Plane& plane, const std::string& token, const std::string& name) {
  const std::string dir = ::testing::TempDir() + "/real-kubeconfigs";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  // Named after the plane, so all kubeconfigs of one plane refer to the same CA file, which must
  // stay in place as long as they are used.
  const std::string ca = dir + "/" + plane.name + "-ca.crt";
  {
    std::ofstream out(ca);
    out << plane.address.caPem;
  }
  const std::string path = dir + "/" + name + ".yaml";
  // Opening creates or empties the file, and the mode is set before the token is written. Using
  // the same `name` again replaces the earlier kubeconfig.
  std::ofstream out(path);
  ::chmod(path.c_str(), 0600);
  // The values are inserted without quotes, so the URL, path and token must each be valid as a
  // plain YAML scalar.
  out << "apiVersion: v1\nkind: Config\nclusters:\n- name: real\n  cluster:\n    server: " << plane.address.url
      << "\n    certificate-authority: " << ca << "\nusers:\n- name: user\n  user:\n    token: " << token
      << "\ncontexts:\n- name: real\n  context: {cluster: real, user: user}\ncurrent-context: real\n";
  if (!out) return Fail(Errorf("cannot write %s", path));
  return path;
}

}  // namespace cbp::real
