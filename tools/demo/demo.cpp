// The demo: the real plugin run exactly as the backup server runs it,
// against a fake API server loaded with the sample management cluster.
// Prints what a backup of each Cluster would store and carry with it, then
// restores such a backup into an empty API server and backs it up again.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "fake_apiserver/fake_apiserver.h"
#include "kube/api_client.h"
#include "plugin/backup/backup_cluster_action.h"
#include "plugin/framework/handshake.h"
#include "support/build_paths.h"
#include "test_host/plugin_process.h"
#include "test_host/restore_player.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kAnnotation = "backup.quarrow.io/must-include-additional-items";

struct Args {
  std::string plugin = "build/bin/cluster-backup-plugin";
  std::string fixture = cbp::paths::Source("test/fixtures/sample-cluster/config.yaml");
};

int Usage() {
  std::cerr << "Usage: cbp-demo [--plugin PATH] [--fixture CONFIG.yaml]\n";
  return 2;
}

// A backup record of the host in namespace `ns`: one backup per namespace,
// so the calls of one backup share what the first of them read.
std::string BackupRecord(const std::string& ns) {
  return json{{"apiVersion", "quarrow.io/v1"},
              {"kind", "Backup"},
              {"metadata", {{"name", "demo-backup"}, {"namespace", ns}, {"uid", "uid-demo-backup-" + ns}}},
              {"spec", json::object()}}
      .dump();
}

std::string Describe(const json& value) { return value.is_null() ? "(none)" : value.dump(); }

// The approach the plugin logged for a cluster in `log` (its JSON lines).
std::string ApproachIn(const std::string& log, const std::string& ns, const std::string& name) {
  std::string approach = "?";
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const json entry = json::parse(line, nullptr, false);
    if (!entry.is_object() || entry.value("cluster", "") != name || entry.value("namespace", "") != ns) continue;
    const std::string message = entry.value("@message", "");
    if (message.starts_with("Backup approach: ")) approach = message.substr(17);
  }
  return approach;
}

}  // namespace

// Starts a fake API server for the round trip (plain HTTP): `empty` gives
// the sample's resource table without objects and a garbage collector, as
// a freshly installed management cluster where orphans get deleted.
std::unique_ptr<cbp::fake::FakeApiServer> StartServer(const Args& args, bool empty, const fs::path& kubeconfig) {
  auto options = cbp::fake::FakeApiServer::LoadConfig(args.fixture);
  if (!options) {
    std::cerr << "cannot load the sample cluster: " << options.error().Text() << "\n";
    return nullptr;
  }
  if (empty) {
    options->objectFiles.clear();
    options->faults.clear();
    options->garbageCollector = true;
  }
  auto server = cbp::fake::FakeApiServer::Start(std::move(*options));
  if (!server) {
    std::cerr << "cannot start the fake API server: " << server.error().Text() << "\n";
    return nullptr;
  }
  if (auto written = (*server)->WriteKubeconfig(kubeconfig.string()); !written) {
    std::cerr << "cannot write the kubeconfig: " << written.error().Text() << "\n";
    return nullptr;
  }
  return std::move(*server);
}

std::string IdentityText(const cbp::testhost::ItemIdentity& id) { return id.String(); }

// Objects the round trip is known to lose, and why the sample holds them:
// ConfigMap c1-addon-values names its Cluster by c1's UID under another
// name. A backup follows the reference by UID; a restore, where owners come
// back with new UIDs, can only find them by name.
const std::set<std::string> kExpectedLosses = {"configmaps/ns1/c1-addon-values"};

// Why the second backup did not reach `lost`: from its backed-up copy, the
// rest of the backup and what the target holds.
std::string LostReason(const cbp::testhost::BackedUpItem& lost,
                       const std::vector<cbp::testhost::BackedUpItem>& backup,
                       cbp::kube::ApiClient& target) {
  const json& meta = lost.object["metadata"];
  const std::string ns = meta.value("namespace", std::string());
  const std::string name = meta.value("name", std::string());
  const std::string apiVersion = lost.object.value("apiVersion", std::string());
  const std::string version = apiVersion.substr(apiVersion.find('/') + 1);
  auto restored = target.Get({lost.group, version, lost.resource}, ns, name);
  if (!restored) return "it is not in the target: " + restored.error().Text();
  const json owners = meta.value("ownerReferences", json::array());
  if (owners.empty()) return "it had no owner reference, and nothing else of the backup ties it to a Cluster";
  for (const auto& ref : owners) {
    const std::string kind = ref.value("kind", ""), refName = ref.value("name", ""), uid = ref.value("uid", "");
    const cbp::testhost::BackedUpItem* owner = nullptr;
    for (const auto& item : backup) {
      if (item.object.value("/metadata/uid"_json_pointer, std::string()) == uid) owner = &item;
    }
    if (owner == nullptr) {
      return "its owner reference names " + kind + " " + refName + " (UID " + uid + "), which is not in the backup";
    }
    const std::string ownerName = owner->object.value("/metadata/name"_json_pointer, std::string());
    if (ownerName != refName) {
      return "its owner reference names " + kind + " " + refName + " by the UID of " + kind + " " + ownerName +
             "; a restore finds owners by name, so it could not be put back";
    }
  }
  if (restored->value("/metadata/ownerReferences"_json_pointer, json::array()).empty()) {
    return "its owner references were not put back in the target";
  }
  return "its owners are back, but no step of the backup reaches it";
}

// Backs every Cluster of the sample up through the plugin, restores the
// backup into an empty API server through the plugin's restore action as
// the backup server does (owner references stripped, a new plugin process
// for each polling round, Clusters resumed when the restore configuration
// asks for it), then backs the restored cluster up again. Returns the
// number of failures seen.
int RoundTrip(const Args& args, const fs::path& work) {
  std::cout << "\nRound trip: back up, restore into an empty API server, back up again\n"
            << "---------------------------------------------------------------------\n";
  auto source = StartServer(args, false, work / "source-kubeconfig");
  auto target = StartServer(args, true, work / "target-kubeconfig");
  if (!source || !target) return 1;
  auto launchFor = [&](const fs::path& kubeconfig) {
    cbp::testhost::LaunchOptions launch;
    launch.pluginPath = args.plugin;
    launch.socketDir = work.string();
    launch.env = {{"KUBECONFIG", kubeconfig.string()}};
    return launch;
  };
  const json backup = json::parse(BackupRecord("quarrow"));
  auto backUp = [&](cbp::fake::FakeApiServer& server, const fs::path& kubeconfig) {
    cbp::testhost::BackupThroughPluginOptions o;
    o.launch = launchFor(kubeconfig);
    o.source = {server.URL(), "", ""};
    o.backup = backup;
    return cbp::testhost::BackUpThroughPlugin(o);
  };
  auto first = backUp(*source, work / "source-kubeconfig");
  if (!first) {
    std::cout << "  backup failed: " << first.error().Text() << "\n";
    return 1;
  }
  std::cout << "1. Backup of every Cluster: " << first->size() << " objects\n";

  // Resuming is asked for by a restore configuration in the Restore's namespace.
  cbp::kube::ClientConfig targetConfig;
  targetConfig.Host = target->URL();
  auto targetApi = cbp::kube::ApiClient::New(targetConfig);
  const json resumeConfig = {
      {"apiVersion", "v1"}, {"kind", "ConfigMap"},
      {"metadata", {{"name", "cluster-backup-plugin-restore-config"}, {"namespace", "quarrow"},
                    {"labels", {{"quarrow.io/plugin-config", ""}, {"quarrow.io/cluster-backup-plugin", "RestoreItemAction"}}}}},
      {"data", {{"resume-after-restore", "true"}}}};
  if (!targetApi || !(*targetApi)->Create({"", "v1", "configmaps"}, "quarrow", resumeConfig)) {
    std::cout << "  cannot write the restore configuration\n";
    return 1;
  }
  cbp::testhost::RestoreOptions o;
  o.launch = launchFor(work / "target-kubeconfig");
  o.backup = *first;
  o.target = {target->URL(), "", ""};
  o.restore = {{"apiVersion", "quarrow.io/v1"}, {"kind", "Restore"},
               {"metadata", {{"name", "demo-restore"}, {"namespace", "quarrow"}, {"uid", "uid-demo-restore"}}},
               {"spec", {{"namespaceMapping", json::object()}, {"itemOperationTimeout", "1m0s"}}}};
  o.roundInterval = std::chrono::milliseconds(200);
  o.additionalItemsPollInterval = std::chrono::milliseconds(100);
  o.targetServer = target.get();
  auto report = cbp::testhost::PlayRestore(o);
  if (!report) {
    std::cout << "  restore failed: " << report.error().Text() << "\n";
    return 1;
  }
  // Give the garbage collector time to act on any orphan left.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  int failures = static_cast<int>(report->executeFailed.size() + report->createFailed.size());
  std::size_t putBack = 0;
  std::vector<std::string> absent;  // descriptions of the objects with an owner not in the backup
  for (const auto& op : report->operations) {
    if (op.item.resource == "clusters") continue;
    const std::string text = op.lastProgress ? op.lastProgress->description : "";
    if (text.find("put back") != std::string::npos) ++putBack;
    if (text.find("owners absent") != std::string::npos) absent.push_back(text);
  }
  // What was created beyond the backup's items: the namespaces they need.
  std::set<cbp::testhost::ItemIdentity> backedUp;
  for (const auto& item : *first) backedUp.insert(item.Identity());
  std::vector<std::string> extra;
  for (const auto& id : report->created) {
    if (!backedUp.contains(id)) extra.push_back(id.resource == "namespaces" ? "Namespace " + id.name : id.String());
  }
  std::cout << "2. Restore: " << report->created.size() << " objects created (the " << report->created.size() - extra.size()
            << " backed up";
  if (!extra.empty()) {
    std::cout << " and " << extra.size() << " the restore made for them:";
    for (const auto& text : extra) std::cout << " " << text;
  }
  std::cout << "), owner references stripped; " << report->operations.size() << " operations polled in "
            << report->rounds << " rounds, each round a new plugin process\n"
            << "   owner references put back on " << putBack << " objects (" << absent.size()
            << " of them name an owner that is not in the backup" << (absent.empty() ? "" : ":") << ")\n";
  for (const auto& text : absent) std::cout << "     " << text << "\n";
  int shown = 0;
  for (const auto& op : report->operations) {
    if (op.item.resource == "clusters" || !op.lastProgress || shown >= 3) continue;
    if (op.lastProgress->description.find("put back: 0") != std::string::npos) continue;
    std::cout << "     e.g. " << op.lastProgress->description << "\n";
    ++shown;
  }
  for (const auto& op : report->operations) {
    if (op.item.resource != "clusters") continue;
    std::cout << "   " << IdentityText(op.item) << (op.failed ? ": check failed: " : ": ")
              << (op.failed ? op.error : (op.lastProgress ? op.lastProgress->description : "")) << "\n";
  }
  const auto collected = target->CollectedObjects();
  std::cout << "   garbage-collected in the target: " << collected.size() << " objects\n";
  failures += static_cast<int>(collected.size());

  auto second = backUp(*target, work / "target-kubeconfig");
  if (!second) {
    std::cout << "  second backup failed: " << second.error().Text() << "\n";
    return failures + 1;
  }
  std::set<std::string> before, after;
  for (const auto& item : *first) before.insert(item.Identity().String());
  for (const auto& item : *second) after.insert(item.Identity().String());
  std::vector<const cbp::testhost::BackedUpItem*> lost;
  for (const auto& item : *first) {
    if (!after.contains(item.Identity().String())) lost.push_back(&item);
  }
  std::cout << "3. Backup of the restored cluster: " << second->size() << " of the " << first->size()
            << " objects named again" << (lost.empty() ? "" : "; not reached:") << "\n";
  for (const auto* item : lost) {
    const std::string id = item->Identity().String();
    const bool expected = kExpectedLosses.contains(id);
    std::cout << "   " << id << ": " << LostReason(*item, *first, **targetApi)
              << (expected ? " (expected: the sample holds it to show this)" : " (NOT EXPECTED)") << "\n";
    if (!expected) ++failures;
  }
  return failures;
}

// Runs the demo in the working folder `work`; the exit status.
int RunDemo(const Args& args, const fs::path& work);

// The working folder, removed on every exit: a return from main, and a
// SIGINT, SIGTERM or SIGHUP, after which the signal ends the demo.
fs::path workFolder;

void RemoveWorkFolder() {
  std::error_code ignored;
  if (!workFolder.empty()) fs::remove_all(workFolder, ignored);
}

// Takes the ending signals on a thread of its own, which removes the folder
// and ends the process by the signal taken.
void WatchEndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    RemoveWorkFolder();
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
  }).detach();
}

int main(int argc, char** argv) {
  Args args;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg == "--plugin" && k + 1 < argc) {
      args.plugin = argv[++k];
    } else if (arg == "--fixture" && k + 1 < argc) {
      args.fixture = argv[++k];
    } else {
      return Usage();
    }
  }

  // A private working folder: kubeconfigs, sockets.
  WatchEndingSignals();
  char dirTemplate[] = "/tmp/cbp-demo-XXXXXX";
  const char* made = ::mkdtemp(dirTemplate);
  if (made == nullptr) {
    std::cerr << "cannot create a working directory\n";
    return 1;
  }
  workFolder = made;
  const int status = RunDemo(args, workFolder);
  RemoveWorkFolder();
  return status;
}

int RunDemo(const Args& args, const fs::path& work) {
  auto options = cbp::fake::FakeApiServer::LoadConfig(args.fixture);
  if (!options) {
    std::cerr << "cannot load the sample cluster: " << options.error().Text() << "\n";
    return 1;
  }
  options->tls = true;
  options->requireClientCert = true;
  const std::size_t resources = options->resources.size();
  auto server = cbp::fake::FakeApiServer::Start(std::move(*options));
  if (!server) {
    std::cerr << "cannot start the fake API server: " << server.error().Text() << "\n";
    return 1;
  }
  const std::string kubeconfig = (work / "kubeconfig").string();
  if (auto written = (*server)->WriteKubeconfig(kubeconfig); !written) {
    std::cerr << "cannot write the kubeconfig: " << written.error().Text() << "\n";
    return 1;
  }

  std::cout << "Cluster backup plugin demo\n"
            << "==========================\n"
            << "Management cluster: the sample cluster (" << resources
            << " API resources) served by the fake API server at " << (*server)->URL()
            << " (TLS, client certificate)\n";

  // The Clusters to back up, as the backup server would find them.
  cbp::kube::LoadOptions load;
  load.ExplicitPath = kubeconfig;
  auto config = cbp::kube::LoadClientConfig(load);
  auto api = config ? cbp::kube::ApiClient::New(*config) : cbp::Fail(config.error());
  if (!api) {
    std::cerr << "cannot reach the fake API server: " << api.error().Text() << "\n";
    return 1;
  }
  // Clusters are read in the version the server prefers, as the backup
  // server reads them (v1beta2 on a current Cluster API).
  auto clustersResource = (*api)->PreferredResource("cluster.x-k8s.io", "clusters");
  if (!clustersResource) {
    std::cerr << "cannot find the Cluster resource: " << clustersResource.error().Text() << "\n";
    return 1;
  }
  auto clusters = (*api)->ListMetadata(*clustersResource, "", {});
  if (!clusters) {
    std::cerr << "cannot list the Clusters: " << clusters.error().Text() << "\n";
    return 1;
  }

  cbp::testhost::LaunchOptions launch;
  launch.pluginPath = args.plugin;
  launch.socketDir = work.string();
  launch.env = {{"KUBECONFIG", kubeconfig}};
  auto plugin = cbp::testhost::PluginProcess::Launch(launch);
  if (!plugin) {
    std::cerr << "cannot start the plugin: " << plugin.error().Text() << "\n";
    return 1;
  }
  auto& host = **plugin;
  const auto& line = host.GetHandshake();
  std::cout << "Plugin: " << args.plugin << " (pid " << host.Pid() << ")\n"
            << "  handshake: core " << line.coreVersion << ", protocol " << line.appVersion << ", "
            << line.network << " socket " << line.address << ", "
            << (line.serverCertB64.empty() ? "no TLS" : "mutual TLS") << "\n";

  auto listed = host.ListPlugins();
  if (!listed) {
    std::cerr << "ListPlugins failed: " << listed.error().error_message() << "\n";
    return 1;
  }
  for (const auto& id : listed->plugins()) {
    std::cout << "  ListPlugins: " << id.kind() << " " << id.name() << "\n";
  }
  auto applies = host.AppliesTo(cbp::kPluginName);
  if (!applies) {
    std::cerr << "AppliesTo failed: " << applies.error().error_message() << "\n";
    return 1;
  }
  std::cout << "  AppliesTo: ";
  for (const auto& r : applies->resourceselector().includedresources()) std::cout << r << " ";
  std::cout << "\n";

  struct Run {
    std::string ns, name, backupNamespace;
    cbp::kube::GroupVersionResource resource;
    std::string again;  // why a Cluster shown already is shown again
  };
  std::vector<Run> runs;
  for (const auto& c : clusters->Items) runs.push_back({c.Namespace, c.Name, "quarrow", *clustersResource, ""});
  runs.push_back({"ns1", "c1", "quarrow-everything", *clustersResource,
                  "with the other approach, backup-everything, which its backup namespace configures"});
  // A backup server of a management cluster before Cluster API 1.11 hands
  // over v1beta1 Clusters: the same cluster in that shape.
  runs.push_back({"tenant-e", "e1", "quarrow", {"cluster.x-k8s.io", "v1beta1", "clusters"},
                  "handed over as v1beta1, as on a management cluster before Cluster API 1.11 "
                  "(above: v1beta2, the version this server prefers)"});
  // The collection's warnings for each Cluster: the plugin only logs them,
  // so the demo runs the same collection itself, as the preview does.
  const int quietFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const cbp::FieldLogger quiet = cbp::NewPluginLogger(quietFd);

  int failures = 0;
  for (const auto& run : runs) {
    auto item = (*api)->Get(run.resource, run.ns, run.name);
    if (!item) {
      std::cerr << "cannot get " << run.ns << "/" << run.name << ": " << item.error().Text() << "\n";
      return 1;
    }
    const std::size_t logOffset = host.StderrText().size();
    const long requestsBefore = (*server)->TotalRequests();
    const auto before = std::chrono::steady_clock::now();
    auto reply = host.Execute(cbp::kPluginName, item->dump(), BackupRecord(run.backupNamespace));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - before);
    std::cout << "\nBackup of Cluster " << run.ns << "/" << run.name << " (backup namespace "
              << run.backupNamespace << ", " << took.count() << " ms, "
              << (*server)->TotalRequests() - requestsBefore << " API requests)\n";
    if (!run.again.empty()) std::cout << "  shown again: " << run.again << "\n";
    if (!reply) {
      ++failures;
      std::cout << "  Execute failed: " << reply.error().error_message() << "\n";
      continue;
    }
    // The plugin logs the approach before it answers; its standard error
    // reaches us on another pipe, so give that line a moment to arrive.
    std::string approach = "?";
    for (int wait = 0; wait < 300 && approach == "?"; ++wait) {
      approach = ApproachIn(host.StderrText().substr(logOffset), run.ns, run.name);
      if (approach == "?") std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::cout << "  approach: " << approach << "\n";
    const json stored = json::parse(reply->item());
    const json* oldPaused = item->contains("spec") ? &(*item)["spec"] : nullptr;
    std::cout << "  stored copy: spec.paused "
              << Describe(oldPaused && oldPaused->contains("paused") ? (*oldPaused)["paused"] : json())
              << " -> " << Describe(stored["spec"]["paused"]) << "; annotation " << kAnnotation << " "
              << Describe(item->value("/metadata/annotations"_json_pointer, json::object())
                              .value(kAnnotation, json()))
              << " -> " << Describe(stored["metadata"]["annotations"][kAnnotation]) << "\n";
    // Its class: by reference in v1beta2, by name (and namespace) in v1beta1.
    const json topology = stored.value("/spec/topology"_json_pointer, json::object());
    const json classRef = topology.value("classRef", json::object());
    const std::string className = classRef.value("name", topology.value("class", std::string()));
    std::string classNamespace = classRef.value("namespace", topology.value("classNamespace", std::string()));
    if (classNamespace.empty()) classNamespace = run.ns;
    std::cout << "  stored as " << stored.value("apiVersion", std::string("?"));
    if (!className.empty()) std::cout << "; ClusterClass " << classNamespace << "/" << className;
    std::cout << "\n";
    std::map<std::string, int> byResource, otherNamespaces;
    for (const auto& id : reply->additionalitems()) {
      byResource[id.group().empty() ? id.resource() : id.resource() + "." + id.group()]++;
      if (!id.namespace_().empty() && id.namespace_() != run.ns) otherNamespaces[id.namespace_()]++;
    }
    std::cout << "  " << reply->additionalitems_size() << " additional items to back up with it:\n";
    for (const auto& [resource, count] : byResource) {
      std::string number = std::to_string(count);
      number.insert(0, number.size() < 4 ? 4 - number.size() : 0, ' ');
      std::cout << "  " << number << "  " << resource << "\n";
    }
    for (const auto& [ns, count] : otherNamespaces) {
      std::cout << "  of them " << count << " from namespace " << ns << "\n";
    }
    auto collected = cbp::backup::CollectClusterBackup(quiet, *config, *item,
                                                       json::parse(BackupRecord(run.backupNamespace)));
    if (!collected) {
      std::cout << "  warnings: unknown, the collection failed: " << collected.error().Text() << "\n";
    } else if (!collected->Warnings.empty()) {
      std::cout << "  warnings:\n";
      for (const auto& warning : collected->Warnings) {
        std::cout << "    " << cbp::backup::WarningText(warning) << "\n";
      }
    }
  }
  ::close(quietFd);

  // The log is kept after the demo; the working folder (kubeconfigs with
  // client keys) is not.
  char logTemplate[] = "/tmp/cbp-demo-plugin-XXXXXX.log";
  const int logFd = ::mkstemps(logTemplate, 4);
  const std::string logPath = logFd >= 0 ? logTemplate : "(not saved: no file could be created)";
  if (logFd >= 0) ::close(logFd);
  const grpc::Status shutdown = host.Shutdown();
  const int status = host.Wait(10000);
  const std::string log = host.StderrText();
  if (logFd >= 0) std::ofstream(logPath) << log;
  const auto lines = std::count(log.begin(), log.end(), '\n');
  std::cout << "\nThe plugin's own log: " << lines
            << " JSON lines on its standard error, saved to " << logPath << "\n"
            << "Shutdown: " << (shutdown.ok() ? "accepted" : shutdown.error_message())
            << "; the plugin exited with status " << status << " and "
            << (fs::exists(line.address) ? "left its socket behind" : "removed its socket") << ".\n";
  // Close our own connection first: the server waits for open ones.
  api->reset();
  (*server)->Stop();
  failures += RoundTrip(args, work);
  return failures == 0 && status == 0 ? 0 : 1;
}
