// The bench's generated management namespace on real control planes
// (test/real/run-two-control-planes starts them; `make bench-real`):
//
//   1. loaded into the source plane, over several connections at once, with
//      Cluster API's definitions (v1beta1, as the restore suites serve
//      them), ours, and stand-in definitions for the generated groups;
//   2. backed up whole through the plugin (every Cluster's Execute, as the
//      backup server calls it), beside kubectl listing the same resources
//      and the plugin with `listing-scope: per-cluster`: wall time, the
//      requests each made (counted by the server's audit log, which records
//      every request of the measured user) and the CPU time the source's
//      kube-apiserver and etcd spent (utime + stime from /proc);
//   3. backed up with every item read whole, restored into the empty target
//      plane through the test host's restore player, whose garbage
//      collector runs throughout: wall time, the restore action's requests
//      per object whose owner references it put back, Progress rounds, and
//      what the collector deleted (from the target's audit log);
//   4. backed up again from the target: the same identifiers.
//
//   cbp-real-bench PLUGIN [CLUSTERS] [--connections N]
//
// Exits with 1 when a step fails, a restore operation failed, the
// collector deleted a restored object or the second backup differs.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "bench/namespace_generator.h"
#include "bench/process_probes.h"
#include "bench/replay.h"
#include "fake_apiserver/fake_apiserver.h"
#include "kube/client_config.h"
#include "plugin/core/constants.h"
#include "plugin/core/discoverer.h"
#include "real/real_planes.h"
#include "real/sample_loader.h"
#include "support/build_paths.h"
#include "test_host/restore_player.h"
#include "util/format.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using cbp::Errorf;
using cbp::Fail;
using cbp::Result;
using cbp::Sprintf;
using cbp::Status;

// AuditedSince compares this exactly with an audit event's username. The measured kubeconfigs have
// to authenticate under this name, or the request counts come out as zero. Setup made with the
// admin access stays out of the counts for the same reason.
constexpr const char* kMeasuredUser = "cbp-measured";
constexpr auto kDefinitionsLimit = std::chrono::seconds(180);
constexpr auto kCollectorWatching = std::chrono::seconds(180);

// Clock is steady, so a change of the system time during a long run does not distort a measured
// duration.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// `v` with `places` decimals.
std::string Fixed(double v, int places) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(places) << v;
  return out.str();
}

// An unset variable and an empty one look the same to callers, which test with empty().
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : value;
}

// Returns the exit status so that main can write `return Stop(...)`, which still runs the
// destructor that removes the working folder.
int Stop(const std::string& text) {
  std::cerr << "cbp-real-bench: " << text << "\n";
  return 1;
}

// Progress goes to stderr. Standard output carries just the table and the summary line printed at
// the end, so it can be captured on its own.
void Say(const std::string& text) { std::cerr << "cbp-real-bench: " << text << "\n"; }

// A plane's admin and measured access, and its processes.
struct Side {
  // plane holds the admin access, which loads definitions and objects and makes the host's own
  // requests. measuredKubeconfig goes to the plugin and kubectl, so that the audit log can tell
  // their requests apart.
  cbp::real::Plane plane;
  std::string measuredKubeconfig;
  // 0 means not set; OpenSide refuses a side without both ids, because CpuMs needs them to find
  // the processes in /proc.
  pid_t apiserverPid = 0, etcdPid = 0;
};

// Resolves a kubeconfig to what the test host needs to connect. Host, CA data and bearer token are
// all that is carried over, so the kubeconfig has to authenticate with a token.
Result<cbp::testhost::ServerAddress> AddressOf(const std::string& kubeconfig) {
  cbp::kube::LoadOptions options;
  options.ExplicitPath = kubeconfig;
  auto config = cbp::kube::LoadClientConfig(options);
  if (!config) return Fail(cbp::Wrapf(config.error(), "loading %s", kubeconfig));
  return cbp::testhost::ServerAddress{config->Host, config->CaData, config->BearerToken};
}

// The plane whose run-control-plane variables start with `prefix`
// ("CBP_SOURCE_" or "CBP_REAL_").
Result<Side> OpenSide(const std::string& name, const std::string& prefix) {
  // Joins prefix and suffix into one variable name: "CBP_SOURCE_" with "KUBECONFIG" reads
  // CBP_SOURCE_KUBECONFIG.
  auto var = [&](const char* suffix) { return Env((prefix + suffix).c_str()); };
  Side side;
  side.plane.name = name;
  side.plane.kubeconfig = var("KUBECONFIG");
  side.plane.etcdUrl = var("ETCD_URL");
  side.plane.auditLog = var("AUDIT_LOG");
  side.measuredKubeconfig = var("MEASURED_KUBECONFIG");
  // atoi gives 0 for an unset variable or text that is no number, and the check below refuses 0
  // and negative ids.
  side.apiserverPid = std::atoi(var("APISERVER_PID").c_str());
  side.etcdPid = std::atoi(var("ETCD_PID").c_str());
  if (side.plane.kubeconfig.empty() || side.measuredKubeconfig.empty() || side.apiserverPid <= 0 ||
      side.etcdPid <= 0) {
    return Fail(Errorf("%sKUBECONFIG, %sMEASURED_KUBECONFIG and the processes' ids are not set: run "
                       "this through test/real/run-two-control-planes (make bench-real)",
                       prefix, prefix));
  }
  // The address comes from the admin kubeconfig, not the measured one, so requests made through
  // plane.address or plane.rest use admin access.
  auto address = AddressOf(side.plane.kubeconfig);
  if (!address) return Fail(address.error());
  side.plane.address = *address;
  side.plane.rest = std::make_unique<cbp::testhost::KubeRest>(*address);
  return side;
}

// CPU time (user + system) a process has spent, in milliseconds.
double CpuMs(pid_t pid) {
  std::ifstream in(Sprintf("/proc/%d/stat", static_cast<int>(pid)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the process name in parentheses, and the name may itself hold spaces or
  // parentheses. Splitting therefore starts after the last ')', and `close + 2` skips it and the
  // space that follows.
  const std::size_t close = text.rfind(')');
  // A process that has ended has no stat file, so the text is empty and the result is -1.
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  // Fields 14 and 15 of the line; the first after the name is field 3.
  if (f.size() < 13) return -1;
  // Field n sits at f[n - 3], so f[11] is user time and f[12] system time, both in clock ticks.
  // With 100 ticks a second, 150 + 50 ticks become 2000 ms.
  return (std::stod(f[11]) + std::stod(f[12])) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One request the audit log records.
struct Audited {
  std::string verb, uri;
  bool resource = false;  // on an API resource (not discovery)
  // Stays 0 when the event carries no response code.
  int code = 0;
};

// The requests of `user` that the audit log at `path` records from byte
// `from` on; it waits until the log stops growing, so that the requests
// just answered are written.
std::vector<Audited> AuditedSince(const std::string& path, std::uintmax_t from, const std::string& user) {
  std::error_code ec;
  // The log counts as settled when two looks 500 ms apart find the same size. Sizes of 4000, 4600
  // and 4600 end the wait after three sleeps, 1.5 s. An empty file ends it at the first look,
  // since size starts at 0, and so does a file whose size cannot be read.
  for (std::uintmax_t size = 0;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::uintmax_t now = fs::file_size(path, ec);
    if (ec || now == size) break;
    size = now;
  }
  std::ifstream in(path);
  // `from` is a size taken earlier by AuditMark, so reading starts with what was appended after
  // that moment.
  in.seekg(static_cast<std::streamoff>(from));
  std::vector<Audited> out;
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions gives a discarded value for a broken line, such as one cut in
    // half. is_object() is then false and the line is skipped.
    const json event = json::parse(line, nullptr, false);
    // The server may log several stages of one request. Counting just the completed stage makes
    // one request count once, and it is the stage at which the response code is known.
    if (!event.is_object() || event.value("stage", "") != "ResponseComplete") continue;
    if (event.value("user", json::object()).value("username", "") != user) continue;
    out.push_back({event.value("verb", ""), event.value("requestURI", ""), event.contains("objectRef"),
                   event.value("responseStatus", json::object()).value("code", 0)});
  }
  return out;
}

// Take the mark before the step it belongs to. A log that cannot be measured gives 0, so
// AuditedSince then reads from the beginning of the file.
std::uintmax_t AuditMark(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// What one measured step cost.
struct Measured {
  std::string what;
  double wallSeconds = 0;
  std::vector<Audited> requests;
  double apiserverCpuMs = 0, etcdCpuMs = 0;
  // The number the step itself returned: items backed up or objects created. The kubectl step
  // returns 0, because its output is not counted.
  std::size_t items = 0;
};

// Runs `step` and measures it on `side`: wall time, the measured user's
// requests, the CPU time of kube-apiserver and etcd.
template <typename Step>
Result<Measured> Measure(const Side& side, const std::string& what, Step step) {
  Measured m;
  m.what = what;
  const std::uintmax_t mark = AuditMark(side.plane.auditLog);
  const double apiserver = CpuMs(side.apiserverPid), etcd = CpuMs(side.etcdPid);
  const auto started = Clock::now();
  auto items = step();
  // The clock stops before anything else is read. The wait in AuditedSince comes last, after both
  // CPU readings, so that its half seconds and the server's idle work in them are charged to
  // neither.
  m.wallSeconds = Seconds(Clock::now() - started);
  if (!items) return Fail(cbp::Wrapf(items.error(), "%s", what));
  m.items = *items;
  m.apiserverCpuMs = CpuMs(side.apiserverPid) - apiserver;
  m.etcdCpuMs = CpuMs(side.etcdPid) - etcd;
  m.requests = AuditedSince(side.plane.auditLog, mark, kMeasuredUser);
  return m;
}

std::string Line(const Measured& m) {
  return Sprintf("%s: %s s wall, %d requests, kube-apiserver CPU %s s, etcd CPU %s s, %d items", m.what,
                 Fixed(m.wallSeconds, 2), static_cast<int>(m.requests.size()), Fixed(m.apiserverCpuMs / 1000, 2),
                 Fixed(m.etcdCpuMs / 1000, 2), static_cast<int>(m.items));
}

// The generated namespace's objects, one JSON value each.
std::vector<json> ObjectsOf(const cbp::bench::GeneratedNamespace& generated) {
  // Each generated document is a list whose "items" array holds the objects. They are moved out of
  // the parsed list, which is thrown away afterwards, so a large namespace is not copied a second
  // time.
  std::vector<json> objects;
  for (const std::string& document : generated.documents) {
    json list = json::parse(document);
    for (json& item : list["items"]) objects.push_back(std::move(item));
  }
  return objects;
}

// Definitions for the kinds of `objects` that `rest`'s server does not
// serve and that a definition can serve (a group of a domain of its own,
// not Kubernetes'), as the generated table describes them: every member
// kept, the table's first version stored.
Result<std::vector<json>> StandInDefinitions(cbp::testhost::KubeRest& rest, const std::vector<json>& objects,
                                             const std::vector<cbp::fake::ResourceType>& table) {
  // Serves as a cache: the server is asked once for each apiVersion, however many objects use it.
  std::map<std::string, std::set<std::string>> served;  // apiVersion -> kinds
  std::set<std::pair<std::string, std::string>> wanted;  // group, kind
  for (const json& o : objects) {
    const std::string apiVersion = o.value("apiVersion", ""), kind = o.value("kind", "");
    const std::size_t slash = apiVersion.find('/');
    // An apiVersion without a slash, such as "v1", belongs to the core group, which the server
    // itself serves.
    if (slash == std::string::npos) continue;
    const std::string group = apiVersion.substr(0, slash);
    if (group.find('.') == std::string::npos || group.ends_with(".k8s.io") || kind == "CustomResourceDefinition") {
      continue;
    }
    if (!served.contains(apiVersion)) {
      auto reply = rest.Get("/apis/" + apiVersion);
      if (!reply) return Fail(reply.error());
      // The entry is made before the status is looked at. A group version the server does not know
      // keeps an empty set, so its kinds become wanted and it is not asked for again.
      std::set<std::string>& kinds = served[apiVersion];
      if (reply->status == 200) {
        for (const json& r : reply->body.value("resources", json::array())) kinds.insert(r.value("kind", ""));
      }
    }
    // Wanted kinds are keyed without their version, because one definition covers all versions the
    // table gives the kind.
    if (!served[apiVersion].contains(kind)) wanted.insert({group, kind});
  }
  std::vector<json> out;
  for (const auto& t : table) {
    if (!wanted.contains({t.group, t.kind})) continue;
    json versions = json::array();
    for (const std::string& v : t.versions) {
      // The API server accepts a definition with exactly one storage version, and comparing with
      // the first version picks it. The schema names no fields; without the preserve flag the
      // server would prune the content of the objects loaded later.
      versions.push_back({{"name", v}, {"served", true}, {"storage", v == t.versions.front()},
                          {"schema", {{"openAPIV3Schema", {{"type", "object"},
                                                           {"x-kubernetes-preserve-unknown-fields", true}}}}}});
    }
    // The server requires the singular name in lower case. The cast to unsigned char keeps tolower
    // defined for bytes above 127.
    std::string singular = t.kind;
    for (char& c : singular) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The server insists that a definition's name is the plural and the group joined by a dot, as
    // in "machines.cluster.x-k8s.io".
    out.push_back({{"apiVersion", "apiextensions.k8s.io/v1"},
                   {"kind", "CustomResourceDefinition"},
                   {"metadata", {{"name", t.plural + "." + t.group}}},
                   {"spec", {{"group", t.group},
                             {"names", {{"kind", t.kind}, {"listKind", t.kind + "List"}, {"plural", t.plural},
                                        {"singular", singular}}},
                             {"scope", t.namespaced ? "Namespaced" : "Cluster"},
                             {"versions", versions}}}});
  }
  return out;
}

// The kubeconfig reaches the plugin through its environment. Callers pass the measured one, which
// is what puts the plugin's requests in the measured user's count.
cbp::testhost::LaunchOptions PluginLaunch(const std::string& plugin, const std::string& socketDir,
                                          const std::string& kubeconfig) {
  cbp::testhost::LaunchOptions o;
  o.pluginPath = plugin;
  o.socketDir = socketDir;
  o.env = {{"KUBECONFIG", kubeconfig}};
  return o;
}

// A set drops order and duplicates, so two backups compare equal when they name the same objects.
// The objects' contents take no part in the comparison.
std::set<cbp::testhost::ItemIdentity> Identities(const std::vector<cbp::testhost::BackedUpItem>& items) {
  std::set<cbp::testhost::ItemIdentity> out;
  for (const auto& item : items) out.insert(item.Identity());
  return out;
}

}  // namespace

// Later steps feed on earlier ones. The first backup's requests decide what kubectl lists, its
// items are the reference for both the scope comparison and the final backup, and the third backup
// is what the restore plays. A step that fails returns at once through Stop, while a difference in
// results is reported and decides the exit status at the end, after the table is printed.
int main(int argc, char** argv) {
  if (argc < 2) return Stop("usage: cbp-real-bench PLUGIN [CLUSTERS] [--connections N]");
  const std::string plugin = fs::absolute(argv[1]).string();
  cbp::bench::NamespaceShape shape;
  int connections = 8;
  for (int k = 2; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg == "--connections" && k + 1 < argc) {
      // A value of 0 or one that is no number becomes one connection.
      connections = std::max(1, std::atoi(argv[++k]));
    } else {
      // Another argument replaces the shape's default number of Clusters; when several are given,
      // the last one counts.
      shape.clusters = std::atoi(arg.c_str());
    }
  }
  // A server that closes a connection while a client writes to it fails
  // that request, not this process.
  ::signal(SIGPIPE, SIG_IGN);
  auto source = OpenSide("source", "CBP_SOURCE_");
  if (!source) return Stop(source.error().Text());
  auto target = OpenSide("target", "CBP_REAL_");
  if (!target) return Stop(target.error().Text());
  const std::string definitionsDir = Env("CBP_CLUSTER_API_CRDS");
  if (definitionsDir.empty()) return Stop("CBP_CLUSTER_API_CRDS is not set: run this through run-two-control-planes");
  char dirTemplate[] = "/tmp/cbp-real-bench-XXXXXX";
  const std::string tmp = Env("TEST_TMPDIR");
  std::string work = tmp.empty() ? std::string() : tmp + "/cbp-real-bench-XXXXXX";
  // mkdtemp writes the chosen name into the buffer it gets, so it needs writable memory: either
  // work's own characters or the local array. In the second case work is still empty and takes the
  // name from the array on the next line.
  if (::mkdtemp(work.empty() ? dirTemplate : work.data()) == nullptr) return Stop("cannot make a working folder");
  if (work.empty()) work = dirTemplate;
  // Declared before the steps that use the folder, so it runs on each return from here on and
  // after the later locals are destroyed. The error code keeps a failed removal from throwing out
  // of a destructor.
  struct RemoveOnExit {
    std::string dir;
    ~RemoveOnExit() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } removeWork{work};

  // The generated namespace, its Cluster API kinds in v1beta1 (the version
  // the planes serve them in).
  auto sample = cbp::fake::FakeApiServer::LoadConfig(cbp::paths::Source("test/fixtures/sample-cluster/config.yaml"));
  if (!sample) return Stop(sample.error().Text());
  for (auto& row : sample->resources) {
    // The suffix takes in "cluster.x-k8s.io" itself and groups below it, such as
    // "infrastructure.cluster.x-k8s.io".
    const bool clusterApi = row.group.ends_with("cluster.x-k8s.io");
    if (clusterApi && std::find(row.versions.begin(), row.versions.end(), "v1beta1") != row.versions.end()) {
      row.versions = {"v1beta1"};
      // The preferred version could name one that was just removed from the row.
      row.preferredVersion.clear();
    }
  }
  // Needs the narrowed table: the objects generated from it have to carry versions that the planes
  // serve.
  auto generated = cbp::bench::GenerateNamespace(shape, sample->resources);
  if (!generated) return Stop(generated.error().Text());
  std::vector<json> objects;
  std::size_t definitionObjects = 0;
  for (json& o : ObjectsOf(*generated)) {
    // The generated table's definitions are made below, whole.
    if (o.value("kind", "") == "CustomResourceDefinition") {
      ++definitionObjects;
    } else {
      objects.push_back(std::move(o));
    }
  }
  Say(Sprintf("generated: %d Clusters, %d objects (%d in namespace %s), %d API resources", shape.clusters,
              static_cast<int>(generated->objects), static_cast<int>(generated->objectsInNamespace), generated->ns,
              static_cast<int>(generated->resources.size())));

  // Definitions: Cluster API's and ours, then stand-ins for the rest.
  std::vector<std::string> files = cbp::real::YamlFilesIn(definitionsDir);
  for (const auto& f : cbp::real::YamlFilesIn(cbp::paths::Source("test/real/crds"))) files.push_back(f);
  auto definitions = cbp::real::ReadObjectFiles(files);
  if (!definitions) return Stop(definitions.error().Text());
  // Changes the list in place, so it has to come before the install; both planes then get the same
  // definitions.
  cbp::real::ServeV1beta1Only(*definitions);
  auto started = Clock::now();
  // Pointers to the two sides let one loop treat them alike. The target needs the same
  // definitions, because the restore creates objects of the same kinds there.
  for (Side* side : {&*source, &*target}) {
    if (Status s = cbp::real::InstallDefinitions(*side->plane.rest, *definitions, kDefinitionsLimit); !s) {
      return Stop(cbp::Wrapf(s.error(), "installing the definitions into the %s", side->plane.name).Text());
    }
  }
  auto standIns = StandInDefinitions(*source->plane.rest, objects, generated->resources);
  if (!standIns) return Stop(standIns.error().Text());
  for (Side* side : {&*source, &*target}) {
    if (Status s = cbp::real::InstallDefinitions(*side->plane.rest, *standIns, kDefinitionsLimit); !s) {
      return Stop(cbp::Wrapf(s.error(), "installing the stand-in definitions into the %s", side->plane.name).Text());
    }
  }
  const double definitionsSeconds = Seconds(Clock::now() - started);
  Say(Sprintf("definitions: %d of Cluster API and ours, %d stand-ins for generated kinds, in both planes, %s s",
              static_cast<int>(definitions->size()), static_cast<int>(standIns->size()), Fixed(definitionsSeconds, 1)));

  // The load.
  const double loadApiserver = CpuMs(source->apiserverPid), loadEtcd = CpuMs(source->etcdPid);
  started = Clock::now();
  // Objects the server refuses do not make the load fail; they come back in `refused` and are
  // summed up below.
  auto loaded = cbp::real::LoadObjects(*source->plane.rest, objects, connections);
  if (!loaded) return Stop(loaded.error().Text());
  const double loadSeconds = Seconds(Clock::now() - started);
  const double loadCpu = (CpuMs(source->apiserverPid) - loadApiserver) / 1000,
               loadEtcdCpu = (CpuMs(source->etcdPid) - loadEtcd) / 1000;
  // Groups refusals by the text before the first space of the object's description, so that
  // thousands of similar refusals make one line.
  std::map<std::string, std::pair<int, std::string>> refusedByKind;
  for (const auto& r : loaded->refused) {
    auto& [count, message] = refusedByKind[r.object.substr(0, r.object.find(' '))];
    // A new map entry starts with a count of 0, so the first refusal of a kind supplies the
    // example message, cut to 160 characters, and later ones just add to the count.
    if (count++ == 0) message = Sprintf("%d %s", r.status, r.message.substr(0, 160));
  }
  Say(Sprintf("load: %d objects created, %d there already, %d refused, in %s s over %d connections "
              "(%s objects/s); kube-apiserver CPU %s s, etcd CPU %s s",
              static_cast<int>(loaded->created.size()), static_cast<int>(loaded->existed.size()),
              static_cast<int>(loaded->refused.size()), Fixed(loadSeconds, 1), connections,
              Fixed(static_cast<double>(loaded->created.size()) / loadSeconds, 0), Fixed(loadCpu, 1),
              Fixed(loadEtcdCpu, 1)));
  for (const auto& [kind, refused] : refusedByKind) {
    Say(Sprintf("  refused: %d %s (%s)", refused.first, kind, refused.second));
  }

  // The backups measured on the source.
  const std::string sockets = work + "/sockets";
  fs::create_directories(sockets);
  const json backupRecord = {{"apiVersion", "quarrow.io/v1"}, {"kind", "Backup"},
                             {"metadata", {{"name", "bench"}, {"namespace", "quarrow"}, {"uid", "uid-real-bench"}}},
                             {"spec", json::object()}};
  // Used for the four backups, which differ in the side, in whether the host reads the items
  // whole, and in the uid.
  auto backupOptions = [&](const Side& side, bool readItems, const std::string& uid) {
    cbp::testhost::BackupThroughPluginOptions o;
    o.launch = PluginLaunch(plugin, sockets, side.measuredKubeconfig);
    // The host gets the plane's admin address while the plugin is launched with the measured
    // kubeconfig. What the host reads for itself is therefore not counted as the plugin's
    // requests.
    o.source = side.plane.address;
    o.backup = backupRecord;
    // Each run passes a uid of its own, so to the plugin they are separate backups and not one
    // continued.
    o.backup["metadata"]["uid"] = uid;
    o.clusterVersion = "v1beta1";
    o.itemVersion = "v1beta1";
    o.readItems = readItems;
    return o;
  };
  // Kept outside the step because Measure returns just the number of items. The identities are
  // needed again for the scope comparison and for the check of the restored target.
  std::vector<cbp::testhost::BackedUpItem> perBackupItems;
  // Runs before the configuration object below is created, so the plugin works with its default
  // scope.
  auto perBackup = Measure(*source, "plugin, listing-scope per-backup (the default)", [&]() -> Result<std::size_t> {
    auto items = cbp::testhost::BackUpThroughPlugin(backupOptions(*source, false, "uid-real-bench-1"));
    if (!items) return Fail(items.error());
    perBackupItems = std::move(*items);
    return perBackupItems.size();
  });
  if (!perBackup) return Stop(perBackup.error().Text());
  Say(Line(*perBackup));

  // kubectl lists what the plugin listed whole: across the namespaces
  // when the plugin did, else in the generated namespace.
  std::vector<cbp::fake::RecordedRequest> lists;
  bool acrossNamespaces = false;
  for (const auto& r : perBackup->requests) {
    if (r.verb != "list") continue;
    // Turns the audited lists into the record type that ListedResources takes, so the resources
    // kubectl is asked for come from what the plugin really requested.
    lists.push_back({"GET", r.uri, "", "", r.code});
    // A list URI without "/namespaces/" reaches across namespaces. One such list is enough to make
    // kubectl use -A.
    acrossNamespaces |= r.uri.find("/namespaces/") == std::string::npos;
  }
  const std::vector<std::string> scope =
      acrossNamespaces ? std::vector<std::string>{"-A"} : std::vector<std::string>{"-n", generated->ns};
  const std::vector<std::string> listed = cbp::bench::ListedResources(lists, generated->ns);
  std::string listArg;
  // kubectl takes several resources in one get as a comma-separated list, for example
  // "secrets,configmaps".
  for (const auto& r : listed) listArg += (listArg.empty() ? "" : ",") + r;
  const char* kubectlPath = std::getenv("KUBECTL");
  // kubectl pages with the plugin's own page size, so a difference in the number of requests does
  // not come from different paging.
  auto kubectl = Measure(*source, Sprintf("kubectl get of the same %d resources, %s -o json --chunk-size=%d",
                                          static_cast<int>(listed.size()), acrossNamespaces ? "-A" : "-n " + generated->ns,
                                          static_cast<int>(cbp::core::kListPageSize)),
                         [&]() -> Result<std::size_t> {
                           // The fresh home and cache folder keep kubectl from using discovery
                           // results of an earlier run, so its discovery requests are made and
                           // counted here.
                           const std::string home = work + "/kubectl-home";
                           fs::create_directories(home);
                           std::vector<std::string> args = {
                               kubectlPath ? kubectlPath : "kubectl", "--kubeconfig", source->measuredKubeconfig,
                               "--cache-dir", home + "/cache", "--request-timeout=600s", "get", listArg,
                               "-o", "json", Sprintf("--chunk-size=%d", static_cast<int>(cbp::core::kListPageSize))};
                           args.insert(args.end(), scope.begin(), scope.end());
                           auto ms = cbp::bench::RunQuiet(args, {"HOME=" + home, "PATH=" + Env("PATH")},
                                                          work + "/kubectl.err");
                           if (!ms) return Fail(ms.error());
                           // The output is not parsed, so there is no item count to give. The time
                           // RunQuiet returns is not used either, as Measure takes the wall time
                           // itself.
                           return std::size_t{0};
                         });
  if (!kubectl) return Stop(kubectl.error().Text());
  Say(Line(*kubectl));

  // The plugin with each call listing anew.
  const json perClusterConfig = {
      {"apiVersion", "v1"}, {"kind", "ConfigMap"},
      {"metadata", {{"name", "cluster-backup-plugin-config"}, {"namespace", "quarrow"},
                    {"labels", {{"quarrow.io/plugin-config", ""},
                                {"quarrow.io/cluster-backup-plugin", "BackupItemAction"}}}}},
      {"data", {{std::string(cbp::core::kListingScopeKey), std::string(cbp::core::kPerCluster)}}}};
  const std::string configs = "/api/v1/namespaces/quarrow/configmaps";
  // Nothing but 201 will do. If an object of that name exists already, the server answers 409 and
  // the run stops rather than measure under a configuration it did not make.
  if (auto made = source->plane.rest->Post(configs, perClusterConfig); !made || made->status != 201) {
    return Stop("cannot make the per-cluster configuration");
  }
  std::vector<cbp::testhost::BackedUpItem> perClusterItems;
  auto perCluster = Measure(*source, "plugin, listing-scope per-cluster", [&]() -> Result<std::size_t> {
    auto items = cbp::testhost::BackUpThroughPlugin(backupOptions(*source, false, "uid-real-bench-2"));
    if (!items) return Fail(items.error());
    perClusterItems = std::move(*items);
    return perClusterItems.size();
  });
  // The backups after this one list per backup again.
  auto unconfigured = source->plane.rest->Delete(configs + "/cluster-backup-plugin-config");
  if (!perCluster) return Stop(perCluster.error().Text());
  if (!unconfigured) return Stop(unconfigured.error().Text());
  if (unconfigured->status != 200) return Stop("cannot remove the per-cluster configuration");
  Say(Line(*perCluster));
  // A difference does not stop the run; it makes the exit status 1 at the end.
  const bool scopesAgree = Identities(perBackupItems) == Identities(perClusterItems);
  Say(scopesAgree ? "both listing scopes name the same objects" : "the listing scopes name DIFFERENT objects");

  // The backup the restore plays: every item read whole.
  started = Clock::now();
  // Timed but not run through Measure: reading the items whole is the host's work, which would
  // blur the comparison of the plugin's scopes.
  auto backup = cbp::testhost::BackUpThroughPlugin(backupOptions(*source, true, "uid-real-bench-3"));
  if (!backup) return Stop(backup.error().Text());
  const double fullBackupSeconds = Seconds(Clock::now() - started);
  Say(Sprintf("backup with every item read whole by the host: %d items in %s s",
              static_cast<int>(backup->size()), Fixed(fullBackupSeconds, 1)));

  // The restore into the empty target.
  cbp::testhost::RestoreOptions restoreOptions;
  // The action runs with the target's measured kubeconfig, while the player gets the plane's admin
  // address below. The measured requests are therefore the action's, without the player's own
  // creates.
  restoreOptions.launch = PluginLaunch(plugin, sockets, target->measuredKubeconfig);
  restoreOptions.backup = *backup;
  restoreOptions.target = target->plane.address;
  // The empty namespace mapping restores objects into the namespaces they came from. The last step
  // relies on that when it compares identities between the planes.
  restoreOptions.restore = {{"apiVersion", "quarrow.io/v1"}, {"kind", "Restore"},
                            {"metadata", {{"name", "bench"}, {"namespace", "quarrow"}, {"uid", "uid-real-bench-restore"}}},
                            {"spec", {{"namespaceMapping", json::object()}, {"itemOperationTimeout", "10m0s"}}}};
  restoreOptions.roundInterval = std::chrono::milliseconds(1000);
  restoreOptions.additionalItemsPollInterval = std::chrono::milliseconds(100);
  std::uintmax_t progressMark = 0;
  Clock::time_point progressStarted;
  // Notes where the Progress rounds begin in the audit log and on the clock. It captures locals by
  // reference, so they have to outlive PlayRestore.
  restoreOptions.beforeProgress = [&] {
    progressMark = AuditMark(target->plane.auditLog);
    progressStarted = Clock::now();
  };
  cbp::testhost::RestoreReport report;
  auto restore = Measure(*target, "restore through the restore action", [&]() -> Result<std::size_t> {
    auto played = cbp::testhost::PlayRestore(restoreOptions);
    if (!played) return Fail(played.error());
    report = std::move(*played);
    return report.created.size();
  });
  if (!restore) return Stop(restore.error().Text());
  const double progressSeconds = Seconds(Clock::now() - progressStarted);
  // Reads the same log as Measure did, but from the later mark. These requests are thus the tail
  // of restore->requests, which makes the subtraction below valid.
  const auto progressRequests = AuditedSince(target->plane.auditLog, progressMark, kMeasuredUser);
  std::map<std::string, long> byVerb;
  long progressDiscovery = 0;
  for (const auto& r : progressRequests) {
    // Discovery is kept apart so that it does not inflate the numbers of gets and patches per
    // object.
    if (r.resource) {
      ++byVerb[r.verb];
    } else {
      ++progressDiscovery;
    }
  }
  std::size_t relinked = 0, failed = 0;
  int maxProgress = 0;
  for (const auto& op : report.operations) {
    maxProgress = std::max(maxProgress, op.progressCalls);
    failed += op.failed ? 1 : 0;
    // An operation on an item other than a Cluster counts as one that puts owner references back;
    // this is the divisor for the requests per relinked object.
    relinked += op.item.resource != "clusters" ? 1 : 0;
  }
  // With 500 requests in the whole restore and 420 from the mark on, 80 belong to the phase in
  // which items were restored.
  const long itemPhaseRequests = static_cast<long>(restore->requests.size() - progressRequests.size());
  Say(Line(*restore));
  Say(Sprintf("restore: %d created, %d create failures, %d Execute failures, %d operations (%d failed, %d "
              "putting owner references back), %d Progress rounds (%s s), at most %d Progress calls per "
              "operation",
              static_cast<int>(report.created.size()), static_cast<int>(report.createFailed.size()),
              static_cast<int>(report.executeFailed.size()), static_cast<int>(report.operations.size()),
              static_cast<int>(failed), static_cast<int>(relinked), report.rounds, Fixed(progressSeconds, 1), maxProgress));
  Say(Sprintf("restore action's requests in the rounds: %d gets, %d patches, %d lists, %d discovery (%s gets "
              "and patches per relinked object, %s in all); in the items' phase: %d",
              static_cast<int>(byVerb["get"]), static_cast<int>(byVerb["patch"]), static_cast<int>(byVerb["list"]),
              static_cast<int>(progressDiscovery),
              Fixed(static_cast<double>(byVerb["get"] + byVerb["patch"]) / std::max<std::size_t>(relinked, 1), 2),
              Fixed(static_cast<double>(progressRequests.size()) / std::max<std::size_t>(relinked, 1), 2),
              static_cast<int>(itemPhaseRequests)));
  for (const auto& f : report.createFailed) Say("  create failed: " + f.item.String() + ": " + f.error.substr(0, 200));

  // The target's garbage collector, once it is seen collecting.
  long collected = -1;
  // Without this wait, finding no deletions would prove nothing, since the collector might not
  // have started looking at the objects yet.
  if (Status watching = cbp::real::AwaitCollectorWatching(target->plane, kCollectorWatching); !watching) {
    Say(watching.error().Text());
  } else if (auto deletions = cbp::real::DeletionsBy(target->plane.auditLog, cbp::real::kCollectorUser);
             deletions) {
    collected = 0;
    for (const auto& d : *deletions) {
      // Deletions in this namespace are left out, because they do not concern objects the restore
      // put back.
      if (d.ns == "gc-canary") continue;
      ++collected;
      Say(Sprintf("  collected: %s %s/%s", d.resource, d.ns, d.name));
    }
  }
  Say(Sprintf("objects the target's garbage collector deleted: %d", static_cast<int>(collected)));

  // The restored objects back up as the source's did.
  auto second = cbp::testhost::BackUpThroughPlugin(backupOptions(*target, false, "uid-real-bench-4"));
  if (!second) return Stop(second.error().Text());
  const auto before = Identities(perBackupItems), after = Identities(*second);
  std::size_t lost = 0, gained = 0;
  // Both directions are counted, since equal sizes could hide an exchange. If the source has A and
  // B and the target B and C, one is lost and one gained though both hold two items.
  for (const auto& id : before) lost += after.contains(id) ? 0 : 1;
  for (const auto& id : after) gained += before.contains(id) ? 0 : 1;
  Say(Sprintf("backup of the restored target: %d items, %d lost, %d gained", static_cast<int>(after.size()),
              static_cast<int>(lost), static_cast<int>(gained)));

  // The rows.
  auto row = [](const Measured& m) {
    return Sprintf("| %s | %s s | %d | %s s | %s s |", m.what, Fixed(m.wallSeconds, 2),
                   static_cast<int>(m.requests.size()), Fixed(m.apiserverCpuMs / 1000, 2), Fixed(m.etcdCpuMs / 1000, 2));
  };
  std::cout << "| whole backup of " << shape.clusters << " Clusters (source plane) | wall | requests | kube-apiserver CPU | etcd CPU |\n"
            << "|---|---|---|---|---|\n"
            << row(*perBackup) << "\n" << row(*kubectl) << "\n" << row(*perCluster) << "\n"
            << row(*restore) << "\n";
  std::cout << Sprintf("load: %d objects in %s s over %d connections; restore: %d created, %d relinked, %d "
                       "rounds, %s requests per relinked object in the rounds, %d collected; second backup %d "
                       "lost, %d gained\n",
                       static_cast<int>(loaded->created.size()), Fixed(loadSeconds, 1), connections,
                       static_cast<int>(report.created.size()), static_cast<int>(relinked), report.rounds,
                       Fixed(static_cast<double>(progressRequests.size()) / std::max<std::size_t>(relinked, 1), 2),
                       static_cast<int>(collected), static_cast<int>(lost), static_cast<int>(gained));
  // `collected == 0` also refuses the -1 of an unknown result. Timings and request counts are
  // reported without a limit, so a slow run still exits with 0.
  const bool ok = scopesAgree && failed == 0 && collected == 0 && lost == 0 && gained == 0;
  return ok ? 0 : 1;
}
