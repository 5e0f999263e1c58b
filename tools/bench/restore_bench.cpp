// The restore of a large generated management namespace through the
// plugin, as the backup server plays it: every Cluster backed up through
// the plugin, the backup restored into an empty API server (owner
// references stripped, a new plugin process for each polling round), and
// the requests the restore action made counted against the objects whose
// owner references it put back and the resources it had to read; then the
// restored cluster backed up again. Exits with 1 when an operation failed,
// the target's garbage collector deleted anything or the second backup
// differs from the first. With --item-blocks, it backs up as a server that
// backs up in item blocks instead (1 and 4 workers), beside Execute alone,
// and stops there.
//
//   cbp-restore-bench PLUGIN [CLUSTERS] [--item-blocks]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "bench/namespace_generator.h"
#include "fake_apiserver/fake_apiserver.h"
#include "support/build_paths.h"
#include "test_host/restore_player.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int Fail(const std::string& text) {
  std::cerr << "cbp-restore-bench: " << text << "\n";
  return 1;
}

// Path segments of a request target, without its query.
std::vector<std::string> Segments(const std::string& target) {
  std::vector<std::string> out;
  const std::string path = target.substr(0, target.find('?'));
  std::size_t at = 1;
  while (at <= path.size()) {
    const std::size_t next = path.find('/', at);
    out.push_back(path.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return out;
}

// Whether a resource path names one object (rather than a collection or
// a discovery document): /api/v1/[namespaces/NS/]RES/NAME or
// /apis/G/V/[namespaces/NS/]RES/NAME.
bool NamesOneObject(const std::vector<std::string>& s) {
  const std::size_t base = !s.empty() && s[0] == "api" ? 2 : 3;
  if (s.size() < base + 2) return false;
  const std::size_t rest = s.size() - base;
  if (s[base] == "namespaces") return rest == 4 || rest == 2;  // an object, or a namespace itself
  return rest == 2;
}

// KiB in MiB, one decimal.
std::string MiB(long kib) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(kib) / 1024);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage: cbp-restore-bench PLUGIN [CLUSTERS] [--item-blocks]");
  const std::string plugin = argv[1];
  cbp::bench::NamespaceShape shape;
  bool itemBlocks = false;
  for (int k = 2; k < argc; ++k) {
    if (std::string(argv[k]) == "--item-blocks") {
      itemBlocks = true;
    } else {
      shape.clusters = std::atoi(argv[k]);
    }
  }

  auto sample = cbp::fake::FakeApiServer::LoadConfig(cbp::paths::Source("test/fixtures/sample-cluster/config.yaml"));
  if (!sample) return Fail(sample.error().Text());
  auto generated = cbp::bench::GenerateNamespace(shape, sample->resources);
  if (!generated) return Fail(generated.error().Text());
  cbp::fake::ServerOptions sourceOptions, targetOptions;
  sourceOptions.resources = targetOptions.resources = generated->resources;
  sourceOptions.objectDocuments = std::move(generated->documents);
  targetOptions.garbageCollector = true;
  auto source = cbp::fake::FakeApiServer::Start(std::move(sourceOptions));
  auto target = cbp::fake::FakeApiServer::Start(std::move(targetOptions));
  if (!source || !target) return Fail("cannot start the fake API servers");

  char dirTemplate[] = "/tmp/cbp-restore-bench-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) return Fail("cannot make a working directory");
  const fs::path work = dirTemplate;
  auto launch = [&](cbp::fake::FakeApiServer& server, const std::string& name) {
    cbp::testhost::LaunchOptions o;
    o.pluginPath = plugin;
    o.socketDir = work.string();
    o.env = {{"KUBECONFIG", (work / name).string()}};
    (void)server.WriteKubeconfig((work / name).string());
    return o;
  };

  std::cout << "Restore of a generated namespace: " << shape.clusters << " Clusters, "
            << generated->objectsInNamespace << " objects in namespace " << generated->ns << ", "
            << generated->resources.size() << " API resources\n";
  auto started = Clock::now();
  cbp::testhost::BackupThroughPluginOptions backupOptions;
  backupOptions.launch = launch(**source, "source");
  backupOptions.source = {(*source)->URL(), "", ""};
  backupOptions.backup = {{"apiVersion", "quarrow.io/v1"}, {"kind", "Backup"},
                          {"metadata", {{"name", "bench"}, {"namespace", "quarrow"}, {"uid", "uid-restore-bench"}}},
                          {"spec", json::object()}};
  // The plugin's requests: the host's own reads ask for no compression.
  auto pluginRequests = [&] {
    long n = 0;
    for (const auto& request : (*source)->RecordedRequests()) n += request.acceptEncoding.find("gzip") != std::string::npos;
    return n;
  };
  long peakKiB = 0;
  backupOptions.pluginPeakRssKiB = &peakKiB;
  (*source)->RecordRequests(true);
  auto backup = cbp::testhost::BackUpThroughPlugin(backupOptions);
  if (!backup) return Fail(backup.error().Text());
  const double executeSeconds = Seconds(Clock::now() - started);
  const long executeRequests = pluginRequests();
  std::cout << "  backup through the plugin: " << backup->size() << " objects in " << executeSeconds << " s, "
            << executeRequests << " requests of the plugin, plugin peak memory " << MiB(peakKiB) << " MiB\n";
  if (itemBlocks) {
    std::set<cbp::testhost::ItemIdentity> byExecute;
    for (const auto& item : *backup) byExecute.insert(item.Identity());
    bool same = true;
    for (const int workers : {1, 4}) {
      (*source)->RecordRequests(true);
      started = Clock::now();
      auto blocks = cbp::testhost::BackUpInItemBlocks(backupOptions, workers);
      if (!blocks) return Fail(blocks.error().Text());
      const double seconds = Seconds(Clock::now() - started);
      const long requests = pluginRequests();
      std::set<cbp::testhost::ItemIdentity> got;
      for (const auto& item : blocks->items) got.insert(item.Identity());
      same = same && got == byExecute;
      std::cout << "  in item blocks, " << workers << " worker" << (workers == 1 ? "" : "s") << ": "
                << blocks->items.size() << " objects in " << blocks->blocks << " blocks, " << seconds << " s, "
                << requests << " requests of the plugin for " << blocks->relatedCalls << " GetRelatedItems and "
                << blocks->executeCalls << " Execute calls, plugin peak memory " << MiB(peakKiB) << " MiB ("
                << static_cast<double>(requests) / std::max(executeRequests, 1L) << " times Execute alone); "
                << (got == byExecute ? "the same objects as Execute alone" : "OTHER objects than Execute alone")
                << "\n";
    }
    return same ? 0 : 1;
  }

  (*target)->RecordRequests(true);
  cbp::testhost::RestoreOptions restoreOptions;
  restoreOptions.launch = launch(**target, "target");
  restoreOptions.backup = *backup;
  restoreOptions.target = {(*target)->URL(), "", ""};
  restoreOptions.restore = {{"apiVersion", "quarrow.io/v1"}, {"kind", "Restore"},
                            {"metadata", {{"name", "bench"}, {"namespace", "quarrow"}, {"uid", "uid-restore-bench"}}},
                            {"spec", {{"namespaceMapping", json::object()}, {"itemOperationTimeout", "10m0s"}}}};
  restoreOptions.roundInterval = std::chrono::milliseconds(1000);
  restoreOptions.additionalItemsPollInterval = std::chrono::milliseconds(100);
  restoreOptions.targetServer = target->get();
  // The requests of the items' phase (Execute's lists, the player's
  // creates), apart from those of the Progress rounds.
  std::vector<cbp::fake::RecordedRequest> itemPhase;
  restoreOptions.beforeProgress = [&] {
    itemPhase = (*target)->RecordedRequests();
    (*target)->RecordRequests(true);
  };
  started = Clock::now();
  auto report = cbp::testhost::PlayRestore(restoreOptions);
  if (!report) return Fail(report.error().Text());
  const double restoreSeconds = Seconds(Clock::now() - started);

  // What the restore action asked of the target: writes, single reads,
  // and lists (by resource and namespace), apart from the player's own
  // creates and namespace checks.
  struct Asked {
    long patches = 0, objectReads = 0, lists = 0, discovery = 0;
    std::set<std::string> listedCollections;
  };
  auto count = [](const std::vector<cbp::fake::RecordedRequest>& requests) {
    Asked asked;
    for (const auto& request : requests) {
      const auto segments = Segments(request.target);
      if (request.method == "PATCH") {
        ++asked.patches;
      } else if (request.method != "GET") {
        continue;
      } else if (segments.size() <= 3 || (segments[0] == "api" && segments.size() <= 2)) {
        ++asked.discovery;
      } else if (NamesOneObject(segments)) {
        if (!(segments[0] == "api" && segments[2] == "namespaces" && segments.size() == 4)) ++asked.objectReads;
      } else {
        ++asked.lists;
        asked.listedCollections.insert(request.target.substr(0, request.target.find('?')));
      }
    }
    return asked;
  };
  const Asked execute = count(itemPhase);
  const Asked rounds = count((*target)->RecordedRequests());
  const long patches = rounds.patches, objectReads = rounds.objectReads, lists = rounds.lists,
             discovery = rounds.discovery;
  const auto& listedCollections = rounds.listedCollections;
  std::size_t withOwners = 0, failed = 0;
  int maxProgress = 0;
  for (const auto& op : report->operations) {
    maxProgress = std::max(maxProgress, op.progressCalls);
    if (op.failed) ++failed;
    if (op.item.resource != "clusters") ++withOwners;
  }
  std::cout << "  restore: " << report->created.size() << " objects created, " << report->operations.size()
            << " operations (" << failed << " failed), " << report->rounds << " Progress rounds, at most "
            << maxProgress << " Progress calls per operation, " << restoreSeconds << " s\n"
            << "  restore action requests: " << objectReads << " object reads and " << patches
            << " writes for " << report->operations.size() << " operations, " << withOwners
            << " of them putting owner references back ("
            << static_cast<double>(objectReads + patches) / std::max<std::size_t>(report->operations.size(), 1)
            << " per operation); " << lists << " lists of " << listedCollections.size()
            << " resource collections over " << report->rounds << " rounds ("
            << static_cast<double>(lists) / std::max<std::size_t>(listedCollections.size(), 1) / std::max(report->rounds, 1)
            << " per collection and round); " << discovery << " discovery requests\n"
            << "  Execute's reads of the target (objects that exist already): " << execute.lists << " lists of "
            << execute.listedCollections.size() << " resource collections, " << execute.objectReads
            << " object reads, " << execute.discovery << " discovery requests ("
            << static_cast<double>(execute.lists + execute.objectReads + execute.discovery) /
                   std::max<std::size_t>(report->created.size(), 1)
            << " per restored object)\n"
            << "  garbage-collected in the target: " << report->collected.size() << "\n";
  // The restored cluster backs up as the first did.
  backupOptions.launch = launch(**target, "target");
  backupOptions.source = {(*target)->URL(), "", ""};
  auto second = cbp::testhost::BackUpThroughPlugin(backupOptions);
  if (!second) return Fail(second.error().Text());
  std::set<cbp::testhost::ItemIdentity> before, after;
  for (const auto& item : *backup) before.insert(item.Identity());
  for (const auto& item : *second) after.insert(item.Identity());
  std::size_t lost = 0, gained = 0;
  for (const auto& id : before) lost += after.contains(id) ? 0 : 1;
  for (const auto& id : after) gained += before.contains(id) ? 0 : 1;
  std::cout << "  backup of the restored cluster: " << second->size() << " objects, " << lost << " lost, "
            << gained << " gained\n";
  return failed == 0 && report->collected.empty() && lost == 0 && gained == 0 ? 0 : 1;
}
