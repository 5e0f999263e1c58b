// cbp-bench: the plugin's Execute on a large generated management namespace
// against the floor (the very same requests from a bare HTTP client) and a
// peer (kubectl listing the same resources), the same over TLS in counts
// that depend little on the machine (system calls, handshakes, page faults,
// threads per call), a whole backup of every Cluster of the namespace (calls
// one after another and 4 at once, several backups interleaved, a backup
// under churn), how Execute grows with the namespace, the plugin's start-up,
// round trip and idle footprint, and its transport (direct and multiplexed,
// with and without mutual TLS). With --baseline, an older build of the
// plugin runs beside it. Prints one table; ratios are taken within one run,
// since these machines are noisy.
//
// usage: cbp-bench PLUGIN [--baseline PLUGIN] [--clusters N] [--scales 1,4,16]
//                  [--quick] [--execute-only]
//
// --execute-only measures Execute (and its floor) alone: with PLUGIN a
// script that runs the plugin under a profiler (tools/bench/profile-plugin.sh),
// it profiles Execute. --quick makes single runs, does not wait for the
// whole backups' snapshots to reach their idle limit (5 minutes) and leaves
// out the interleaved backups that push each other out.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/namespace_generator.h"
#include "bench/process_probes.h"
#include "bench/replay.h"
#include "fake_apiserver/fake_apiserver.h"
#include "kube/api_client.h"
#include "plugin/core/constants.h"
#include "plugin/core/discoverer.h"
#include "plugin/core/resource_rules.h"
#include "plugin/framework/handshake.h"
#include "support/build_paths.h"
#include "test_host/certificates.h"
#include "test_host/child_process.h"
#include "test_host/launch_options.h"
#include "test_host/plugin_process.h"
#include "test_host/process_stats.h"
#include "util/format.h"

namespace cbp::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testhost::LaunchOptions;
using testhost::PluginProcess;
using testhost::ProcessStats;
using testhost::ReadProcessCpuMs;
using testhost::ReadProcessStats;

// Targets the numbers are held against.
constexpr double kFloorRatioTarget = 1.3;     // Execute / floor, at most
constexpr double kColdFloorTarget = 1.0;      // the same, now that a cold call lists 4 at once
constexpr double kPeerRatioTarget = 5.0;      // kubectl / Execute, at least
constexpr double kMemoryPerObjectKiB = 0.5;   // peak memory per listed object ...
constexpr double kMemoryBaseMiB = 15.0;       // ... plus this, at most
constexpr double kGrowthTarget = 1.5;         // per-object cost at the largest scale / at 1x
constexpr int kRequestsPerFurtherCluster = 12;  // a whole backup: one cold call's requests plus this per further Cluster
constexpr double kBackupWallFactor = 8.0;     // a whole backup's wall time / one cold call's, at most
constexpr double kDroppedMemorySlack = 0.10;  // memory once the snapshot is dropped: idle plus this share
constexpr double kDroppedAnonSlackMiB = 1.0;  // its anonymous part: idle's plus this, at most
// Over TLS.
constexpr double kSyscallsPerRequestTarget = 4.0;  // system calls per API request of a cold listing, at most
constexpr double kSyscallsFloorFactor = 1.5;       // ... and at most this × the floor client's
constexpr int kFullHandshakesTarget = 1;           // full TLS handshakes of a fresh process's cold listing
constexpr double kTlsCpuTarget = 1.8;              // plugin CPU of a cold listing / the floor client's
constexpr double kAnonBaseMiB = 4.0;  // RssAnon at the peak of a cold call: kMemoryPerObjectKiB per listed object plus this
// The bearer token of the TLS run.
constexpr const char* kBenchToken = "cbp-bench-6f1d2c3b4a5968778695a4b3c2d1e0f1";
// A backup under churn: every this many calls, a VM of a Cluster still to
// come is replaced (and once, a new Cluster appears).
constexpr int kChurnEvery = 30;

// The backup the Executes belong to: no configuration ConfigMap in its
// namespace, so the default (selective) approach; no UID, so every call
// lists anew (a cold call).
constexpr const char* kBackup = R"({"metadata":{"namespace":"quarrow"}})";

// The backup of every Cluster of the namespace: the same record, with one
// UID, for all its calls, so that they share one listing.
constexpr const char* kWholeBackup =
    R"({"metadata":{"namespace":"quarrow","name":"fleet-nightly","uid":"5d0c9a4e-2f61-4b7a-9e33-0a1b2c3d4e01"}})";

// Later backups that share their listing (a UID each, the default
// configuration), each backing up the one Cluster of a small namespace of
// its own: the snapshots of three of them fill every slot and push the whole
// backup's out, while holding little themselves.
constexpr const char* kSmallNamespace = "fleet-small";
constexpr const char* kSmallCluster = "lone";
const std::string kLaterBackups[] = {
    R"({"metadata":{"namespace":"quarrow","name":"later-1","uid":"5d0c9a4e-2f61-4b7a-9e33-0a1b2c3d4e02"}})",
    R"({"metadata":{"namespace":"quarrow","name":"later-2","uid":"5d0c9a4e-2f61-4b7a-9e33-0a1b2c3d4e03"}})",
    R"({"metadata":{"namespace":"quarrow","name":"later-3","uid":"5d0c9a4e-2f61-4b7a-9e33-0a1b2c3d4e04"}})",
};
static_assert(std::size(kLaterBackups) == core::kMaxSnapshotsHeld);

// Backup record `k` of several backups of the whole namespace that run at
// once (interleaved), or of the churned backup (k = 99).
std::string NthBackup(int k) {
  return Sprintf(
      R"({"metadata":{"namespace":"quarrow","name":"fleet-%d","uid":"5d0c9a4e-2f61-4b7a-9e33-1a1b2c3d%04d"}})",
      k, k);
}

// The host's item workers in the concurrent whole backup.
constexpr int kItemWorkers = 4;

// How long after a snapshot's idle limit its plugin's memory is read: the
// store's own thread drops it and hands the memory back by then.
constexpr auto kDropMargin = std::chrono::seconds(3);

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Fixed(double v, int decimals) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(decimals) << v;
  return out.str();
}

std::string Thousands(long long n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t k = 0; k < digits.size(); ++k) {
    if (k > 0 && (digits.size() - k) % 3 == 0) out += ',';
    out += digits[k];
  }
  return out;
}

std::string Millis(double ms) {
  return ms >= 10000 ? Fixed(ms / 1000, 2) + " s" : Fixed(ms, ms < 10 ? 2 : 1) + " ms";
}
std::string MiB(double kib) { return Fixed(kib / 1024, 1) + " MiB"; }

// System calls of one pass by kind, per API request.
std::string SyscallMix(const SyscallCounts& c, long requests) {
  using Kind = SyscallCounts::Kind;
  const double n = static_cast<double>(std::max(1L, requests));
  std::string out;
  for (Kind k : {Kind::kPoll, Kind::kRead, Kind::kWrite, Kind::kFutex, Kind::kMemory, Kind::kClone,
                 Kind::kOther}) {
    out += Sprintf("%s%s %s", out.empty() ? "" : ", ", SyscallCounts::KindName(k),
                   Fixed(static_cast<double>(c.Count(k)) / n, 2));
  }
  return Sprintf("%s per request; total %s (%s calls for %d requests)", out,
                 Fixed(static_cast<double>(c.total) / n, 2), Thousands(c.total),
                 static_cast<int>(requests));
}
std::string Verdict(bool met) { return met ? "met" : "missed"; }

// The one table the run prints, as Markdown.
class Table {
 public:
  void Section(const std::string& title) { rows_.push_back({"**" + title + "**", "", "", ""}); }
  void Add(std::string what, std::string value, std::string target = "", std::string verdict = "") {
    rows_.push_back({std::move(what), std::move(value), std::move(target), std::move(verdict)});
  }
  void Append(const Table& other) {
    rows_.insert(rows_.end(), other.rows_.begin(), other.rows_.end());
  }
  void Print(std::ostream& out) const {
    const std::array<std::string, 4> head = {"measurement", "value", "target", "verdict"};
    std::array<std::size_t, 4> width{};
    for (std::size_t c = 0; c < 4; ++c) width[c] = Width(head[c]);
    for (const auto& r : rows_) {
      for (std::size_t c = 0; c < 4; ++c) width[c] = std::max(width[c], Width(r[c]));
    }
    auto line = [&](const std::array<std::string, 4>& r) {
      out << "|";
      for (std::size_t c = 0; c < 4; ++c) {
        out << " " << r[c] << std::string(width[c] - Width(r[c]), ' ') << " |";
      }
      out << "\n";
    };
    line(head);
    out << "|";
    for (std::size_t c = 0; c < 4; ++c) out << std::string(width[c] + 2, '-') << "|";
    out << "\n";
    for (const auto& r : rows_) line(r);
  }

 private:
  // Columns are counted in code points, so "≤" and "×" take one.
  static std::size_t Width(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  }
  std::vector<std::array<std::string, 4>> rows_;
};

struct Options {
  std::string plugin;
  std::string baseline;  // an older build of the plugin measured beside it; empty: none
  int clusters = 300;
  std::vector<int> scales = {1, 4, 16};
  bool quick = false;        // few repetitions: a smoke run, not a measurement
  bool executeOnly = false;  // no start-up, idle, peer or transport measurements
  int executeRuns = 5, largeScaleRuns = 3, floorRuns = 5, peerRuns = 3;  // large: 16x and more
  int startupRuns = 25, roundTrips = 2000, largeExecuteRuns = 5;
  int tlsRuns = 5;  // fresh processes per executable over TLS
  int largeExecuteObjects = 20000;
};

const Clock::time_point kStarted = Clock::now();

void Progress(const std::string& text) {
  std::cerr << "cbp-bench [" << std::setw(4) << static_cast<int>(Ms(Clock::now() - kStarted) / 1000)
            << " s] " << text << std::endl;
}

LaunchOptions PluginLaunch(const Options& o, const std::string& socketDir,
                           const std::string& kubeconfig, const std::string& executable = "") {
  LaunchOptions launch;
  launch.pluginPath = executable.empty() ? o.plugin : executable;
  launch.socketDir = socketDir;
  launch.handshakeTimeoutMs = 120000;  // a plugin run under a profiler starts slowly
  if (!kubeconfig.empty()) launch.env = {{"KUBECONFIG", kubeconfig}};
  return launch;
}

// ---------------------------------------------------------------------------
// The peer: kubectl, in a process of its own.

struct PeerResult {
  double medianMs = 0;
  long requests = 0;  // what one run asked the server
  std::size_t resources = 0;
};

Result<PeerResult> RunPeer(const Options& o, fake::FakeApiServer& server,
                           const std::string& kubeconfig, const std::string& work,
                           const std::string& ns, const std::vector<std::string>& resources) {
  const char* kubectl = std::getenv("KUBECTL");
  std::string list;
  for (const auto& r : resources) list += (list.empty() ? "" : ",") + r;
  PeerResult result;
  result.resources = resources.size();
  std::vector<double> times;
  for (int run = 0; run < o.peerRuns; ++run) {
    // A fresh discovery cache each time: kubectl discovers, as the plugin does.
    const std::string home = Sprintf("%s/kubectl-home-%d", work, run);
    fs::create_directories(home);
    const std::vector<std::string> argv = {
        kubectl ? kubectl : "kubectl",
        "--kubeconfig",
        kubeconfig,
        "--cache-dir",
        home + "/cache",
        "--request-timeout=600s",
        "get",
        list,
        "-n",
        ns,
        Sprintf("--chunk-size=%d", static_cast<int>(core::kListPageSize))};
    std::vector<std::string> env = {
        "HOME=" + home,
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    server.RecordRequests(true);
    auto ms = RunQuiet(argv, env, work + "/kubectl.err");
    server.RecordRequests(false);
    if (!ms) return Fail(ms.error());
    result.requests = static_cast<long>(server.RecordedRequests().size());
    times.push_back(*ms);
  }
  result.medianMs = Median(times);
  return result;
}

// ---------------------------------------------------------------------------
// Execute on the generated namespace at one scale, and whole backups of it.

// A whole backup: every Cluster of the namespace backed up with one Backup
// record on one fresh plugin process.
struct BackupResult {
  int workers = 1;  // host threads, each taking the next Cluster
  int calls = 0;
  long requests = 0;  // to the API server, by every call of the backup
  double wallMs = 0, cpuMs = 0;
  long idleKiB = 0;  // VmRSS of the plugin before its first call
  long idleAnonKiB = 0;  // of it, RssAnon
  long peakKiB = 0;  // VmHWM once the backup is done
  int repliesAsExpected = 0;
  std::string replyCheck;  // the first reply that differs from the generator's tree
  // VmRSS after the later backups pushed this one's snapshot out (0: not measured).
  long afterEvictionKiB = 0;
  long afterEvictionAnonKiB = 0;  // of it, RssAnon
  // The plugin, kept to be read once its idle limit has dropped the snapshot.
  std::unique_ptr<PluginProcess> process;
  Clock::time_point lastCall;  // when the plugin's last call (of any backup) ended
};

// Several backups of the whole namespace at once on one fresh plugin
// process, their calls interleaved round-robin.
struct InterleavedResult {
  int backups = 0, calls = 0;
  long requests = 0;
  double wallMs = 0;  // the calls' own time, checks left out
  long peakKiB = 0;   // VmHWM once all are done
  int repliesAsExpected = 0;
  std::string replyCheck;  // the first reply that differs
};

// The whole backup while objects of the namespace change between its calls.
struct ChurnResult {
  int calls = 0;    // the namespace's Clusters and the one created meanwhile
  int changes = 0;  // VMs replaced
  long requests = 0;  // the backup's own: the changes' writes and the reference calls left out
  double wallMs = 0;  // the calls' own time
  int asExpected = 0;
  int checkedAgainstFresh = 0;  // replies compared with a cold call's at the same moment
  int differFromFresh = 0;      // of those, the ones that differ
  std::string replyCheck;       // the first reply that differs
};

// One call's cost, measured around it without a tracer.
struct CallCost {
  double wallMs = 0;
  double cpuMs = 0;  // the process's CPU clock, exact
  long requests = 0;
  fake::TlsCounters tls;
  long long minorFaults = 0;
  long peakAnonKiB = 0;  // RssAnon, sampled every 2 ms during the call
  long peakKiB = 0;      // VmHWM after the call
};

// One call under strace.
struct TracedCall {
  long requests = 0;
  SyscallCounts syscalls;
};

// One executable over TLS: per fresh process, its first Execute and a later
// cold listing.
struct ExecutableCosts {
  std::string path;
  std::vector<CallCost> first, warm;
  std::string error;  // why it could not be measured
};

// The TLS run at 1x.
struct TlsResult {
  ExecutableCosts today, baseline;
  int identifiers = 0;
  std::string replyCheck;
  std::optional<TracedCall> tracedFirst, tracedWarm;
  std::string traceError;
  int floorRequests = 0;
  double floorMs = 0, floorCpuMs = 0;
  long floorFaults = 0;
  std::optional<SyscallCounts> floorSyscalls;
  std::string floorTraceError;
};

struct ScaleResult {
  int factor = 1, clusters = 0;
  std::size_t objects = 0, objectsInNamespace = 0, resources = 0;
  long long listed = 0;
  int requests = 0;
  int identifiers = 0;
  std::string replyCheck;  // empty when the reply is exactly the expected set
  double generateSeconds = 0, loadSeconds = 0;
  double firstExecuteMs = 0, executeMs = 0, cpuMs = 0;
  long peakKiB = 0;
  long fileKiB = 0;  // RssFile after the first Execute: pages of files the peak includes
  double floorMs = 0, floorCpuMs = 0;
  long long floorBytes = 0, floorWireBytes = 0;
  int floorCompressed = 0;
  long floorConnections = 0;
  std::optional<PeerResult> peer;
  std::string peerError;
  std::vector<BackupResult> backups;  // one after another, then kItemWorkers at once
  std::optional<TlsResult> tls;
  std::vector<InterleavedResult> interleaved;
  std::optional<ChurnResult> churn;
};

using IdentifierKey = std::tuple<std::string, std::string, std::string, std::string>;

std::set<IdentifierKey> Identifiers(const generated::ExecuteResponse& reply) {
  std::set<IdentifierKey> out;
  for (const auto& id : reply.additionalitems()) {
    out.emplace(id.group(), id.resource(), id.namespace_(), id.name());
  }
  return out;
}

// Empty when `got` is `want`; else what is missing and what is extra.
std::string CompareIdentifiers(const std::set<IdentifierKey>& got,
                               const std::set<IdentifierKey>& want) {
  if (got == want) return "";
  std::vector<IdentifierKey> missing, extra;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                      std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  auto name = [](const IdentifierKey& k) {
    return Sprintf("%s.%s %s/%s", std::get<1>(k), std::get<0>(k), std::get<2>(k), std::get<3>(k));
  };
  return Sprintf("%d missing%s, %d unexpected%s", static_cast<int>(missing.size()),
                 missing.empty() ? "" : " (e.g. " + name(missing.front()) + ")",
                 static_cast<int>(extra.size()),
                 extra.empty() ? "" : " (e.g. " + name(extra.front()) + ")");
}

// Compares the reply for cluster `index` with what the generator says its
// backup holds.
std::string CheckReply(const generated::ExecuteResponse& reply, const NamespaceShape& shape,
                       int index = 0) {
  std::set<IdentifierKey> want;
  for (const ObjectRef& ref : ExpectedSelectiveBackup(shape, index)) {
    want.emplace(ref.group, core::KindToResource(ref.group, "", ref.kind).Resource, ref.ns,
                 ref.name);
  }
  return CompareIdentifiers(Identifiers(reply), want);
}

// The one Cluster of kSmallNamespace, which the later backups back up.
std::string SmallClusterDocument() {
  return Sprintf(
      R"({"apiVersion":"cluster.x-k8s.io/v1beta1","kind":"Cluster","metadata":{"name":"%s",)"
      R"("namespace":"%s","uid":"uid-fleet-small-lone","labels":{"%s":"%s"}},)"
      R"("spec":{"clusterNetwork":{"pods":{"cidrBlocks":["192.168.0.0/16"]}}}})",
      kSmallCluster, kSmallNamespace, core::kClusterNameLabel, kSmallCluster);
}

// Backs up `items` (the Clusters of `shape`, by index) as one backup on a
// fresh plugin process: `workers` host threads each take the next Cluster,
// as the backup server's item workers do. Counts the API server's requests
// and checks every reply against the generator. With `laterItem`, three
// later backups then back it up (one call each), which pushes this backup's
// snapshot out, and the plugin's memory is read.
Result<BackupResult> RunBackup(const Options& o, const std::string& work,
                               const std::string& kubeconfig, fake::FakeApiServer& server,
                               const NamespaceShape& shape, const std::vector<std::string>& items,
                               int workers, const std::string& laterItem) {
  BackupResult r;
  r.workers = workers;
  r.calls = static_cast<int>(items.size());
  auto process = PluginProcess::Launch(PluginLaunch(o, work, kubeconfig));
  if (!process) return Fail(process.error());
  PluginProcess& plugin = **process;
  // As the idle plugin row: a second after the handshake.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto idle = ReadProcessStats(plugin.Pid());
  if (!idle) return Fail(Errorf("cannot read the plugin's /proc entries"));
  r.idleKiB = idle->rssKiB;
  r.idleAnonKiB = idle->anonRssKiB;

  // The replies are checked after the backup, so that the wall time is the
  // calls' alone.
  std::vector<std::string> failures(items.size()), checks(items.size());
  std::vector<generated::ExecuteResponse> replies(items.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < items.size();) {
      auto reply = plugin.Execute(kPluginName, items[k], kWholeBackup);
      if (!reply) {
        failures[k] = reply.error().error_message();
        continue;
      }
      replies[k] = std::move(*reply);
    }
  };
  server.ResetCounters();
  const auto before = ReadProcessStats(plugin.Pid());
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  r.wallMs = Ms(Clock::now() - start);
  r.lastCall = Clock::now();
  const auto after = ReadProcessStats(plugin.Pid());
  r.requests = server.TotalRequests();
  if (!before || !after) return Fail(Errorf("cannot read the plugin's /proc entries"));
  r.cpuMs = after->cpuMs - before->cpuMs;
  r.peakKiB = after->peakRssKiB;
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (failures[k].empty()) checks[k] = CheckReply(replies[k], shape, static_cast<int>(k));
  }
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (!failures[k].empty()) {
      return Fail(Errorf("Execute of cluster %d of the whole backup failed: %s",
                         static_cast<int>(k), failures[k]));
    }
    if (checks[k].empty()) {
      ++r.repliesAsExpected;
    } else if (r.replyCheck.empty()) {
      r.replyCheck = Sprintf("cluster %d: %s", static_cast<int>(k), checks[k]);
    }
  }

  if (!laterItem.empty()) {
    for (const std::string& later : kLaterBackups) {
      auto reply = plugin.Execute(kPluginName, laterItem, later);
      if (!reply) return Fail(Errorf("Execute of a later backup failed: %s", reply.error().error_message()));
    }
    r.lastCall = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto now = ReadProcessStats(plugin.Pid());
    if (!now) return Fail(Errorf("cannot read the plugin's /proc entries"));
    r.afterEvictionKiB = now->rssKiB;
    r.afterEvictionAnonKiB = now->anonRssKiB;
  }
  r.process = std::move(*process);
  return r;
}

// ---------------------------------------------------------------------------
// One call measured: its cost without a tracer, its system calls with one.

Result<CallCost> MeasureCall(PluginProcess& plugin, fake::FakeApiServer& server,
                             const std::string& item, const std::string& backup,
                             generated::ExecuteResponse* reply = nullptr) {
  const pid_t pid = plugin.Pid();
  CallCost c;
  const long requests = server.TotalRequests();
  const fake::TlsCounters tls = server.TlsCounts();
  const auto before = ReadProcessStats(pid);
  const auto cpu = ReadProcessCpuMs(pid);
  AnonPeakSampler sampler(pid);
  const auto start = Clock::now();
  auto answer = plugin.Execute(kPluginName, item, backup);
  c.wallMs = Ms(Clock::now() - start);
  c.peakAnonKiB = sampler.Stop();
  const auto cpuAfter = ReadProcessCpuMs(pid);
  const auto after = ReadProcessStats(pid);
  if (!answer) return Fail(Errorf("Execute failed: %s", answer.error().error_message()));
  if (!before || !after || !cpu || !cpuAfter) {
    return Fail(Errorf("cannot read the plugin's /proc entries"));
  }
  c.requests = server.TotalRequests() - requests;
  c.tls = server.TlsCounts() - tls;
  c.cpuMs = *cpuAfter - *cpu;
  c.minorFaults = after->minorFaults - before->minorFaults;
  c.peakKiB = after->peakRssKiB;
  if (reply) *reply = std::move(*answer);
  return c;
}

Result<TracedCall> TraceCall(PluginProcess& plugin, fake::FakeApiServer& server,
                             const std::string& item, const std::string& backup,
                             const std::string& file) {
  auto counter = SyscallCounter::Attach(plugin.Pid(), file);
  if (!counter) return Fail(counter.error());
  const long requests = server.TotalRequests();
  auto answer = plugin.Execute(kPluginName, item, backup);
  TracedCall t;
  t.requests = server.TotalRequests() - requests;
  auto counts = (*counter)->Detach();
  if (!answer) return Fail(Errorf("Execute under strace failed: %s", answer.error().error_message()));
  if (!counts) return Fail(counts.error());
  t.syscalls = std::move(*counts);
  return t;
}

template <typename T, typename F>
double MedianOf(const std::vector<T>& v, F f) {
  std::vector<double> x;
  for (const T& e : v) x.push_back(static_cast<double>(f(e)));
  return Median(x);
}

// The 1x namespace served over TLS with a bearer token. Each executable
// (the plugin, and the baseline if given) runs in o.tlsRuns fresh
// processes, alternating: each process's first Execute, then a later one
// with a Backup record without UID (a cold listing in a warm process).
// Then one more fresh process of the plugin under strace for the same two
// calls, and the floor client over TLS on the requests of the last cold
// listing, in this process for its CPU and in a forked child under strace
// for its system calls.
Result<TlsResult> RunTls(const Options& o, const std::string& work, fake::ServerOptions options,
                         const NamespaceShape& shape, const std::string& item) {
  options.tls = true;
  options.bearerToken = kBenchToken;
  auto server = fake::FakeApiServer::Start(std::move(options));
  if (!server) return Fail(server.error());
  const std::string kubeconfig = work + "/kubeconfig-tls";
  if (auto ok = (*server)->WriteKubeconfig(kubeconfig, shape.ns); !ok) return Fail(ok.error());

  TlsResult r;
  r.today.path = o.plugin;
  r.baseline.path = o.baseline;
  std::vector<ExecutableCosts*> executables = {&r.today};
  if (!o.baseline.empty()) executables.push_back(&r.baseline);
  std::vector<fake::RecordedRequest> log;
  for (int run = 0; run < o.tlsRuns; ++run) {
    for (ExecutableCosts* e : executables) {
      if (!e->error.empty()) continue;
      const bool today = e == &r.today;
      auto measure = [&]() -> Status {
        auto process = PluginProcess::Launch(PluginLaunch(o, work, kubeconfig, e->path));
        if (!process) return Fail(process.error());
        generated::ExecuteResponse reply;
        auto first = MeasureCall(**process, **server, item, kBackup, &reply);
        if (!first) return Fail(first.error());
        if (today && run == 0) {
          r.identifiers = reply.additionalitems_size();
          r.replyCheck = CheckReply(reply, shape);
        }
        (*server)->RecordRequests(today);
        auto warm = MeasureCall(**process, **server, item, kBackup);
        (*server)->RecordRequests(false);
        if (!warm) return Fail(warm.error());
        if (today) log = (*server)->RecordedRequests();
        e->first.push_back(*first);
        e->warm.push_back(*warm);
        return {};
      };
      if (auto ok = measure(); !ok) {
        if (today) return Fail(ok.error());
        e->error = ok.error().Text();
      }
    }
  }

  {
    auto process = PluginProcess::Launch(PluginLaunch(o, work, kubeconfig));
    if (!process) return Fail(process.error());
    auto first = TraceCall(**process, **server, item, kBackup, work + "/strace-first");
    auto warm = first ? TraceCall(**process, **server, item, kBackup, work + "/strace-warm")
                      : Result<TracedCall>(Fail(first.error()));
    if (first && warm) {
      r.tracedFirst = *first;
      r.tracedWarm = *warm;
    } else {
      r.traceError = (first ? warm.error() : first.error()).Text();
    }
  }

  Replayer replayer((*server)->URL(), log, ReplayTls{(*server)->CaPem(), kBenchToken});
  std::vector<double> wall, cpu, faults;
  for (int k = 0; k < o.floorRuns; ++k) {
    auto totals = replayer.Run();
    if (!totals) return Fail(Wrapf(totals.error(), "the floor over TLS"));
    wall.push_back(totals->wallMs);
    cpu.push_back(totals->cpuMs);
    faults.push_back(static_cast<double>(totals->minorFaults));
    r.floorRequests = totals->requests;
  }
  r.floorMs = Median(wall);
  r.floorCpuMs = Median(cpu);
  r.floorFaults = static_cast<long>(Median(faults));
  std::unique_ptr<SyscallCounter> counter;
  auto traced = replayer.RunInChild(
      [&](pid_t child) -> Status {
        auto c = SyscallCounter::Attach(child, work + "/strace-floor");
        if (!c) return Fail(c.error());
        counter = std::move(*c);
        return {};
      },
      [&]() -> Status {
        auto counts = counter->Detach();
        if (!counts) return Fail(counts.error());
        r.floorSyscalls = *counts;
        return {};
      });
  if (!traced) {
    r.floorSyscalls.reset();
    r.floorTraceError = traced.error().Text();
  }
  (*server)->Stop();
  return r;
}

// `backups` backups of every Cluster of the namespace, each with a Backup
// record of its own, on one fresh plugin process: the calls go round-robin
// (Cluster 0 of each backup, then Cluster 1 of each, ...).
Result<InterleavedResult> RunInterleaved(const Options& o, const std::string& work,
                                         const std::string& kubeconfig,
                                         fake::FakeApiServer& server, const NamespaceShape& shape,
                                         const std::vector<std::string>& items, int backups) {
  InterleavedResult r;
  r.backups = backups;
  auto process = PluginProcess::Launch(PluginLaunch(o, work, kubeconfig));
  if (!process) return Fail(process.error());
  std::vector<std::string> records;
  for (int b = 0; b < backups; ++b) records.push_back(NthBackup(b + 1));
  const long requests = server.TotalRequests();
  for (std::size_t k = 0; k < items.size(); ++k) {
    for (const std::string& record : records) {
      const auto start = Clock::now();
      auto reply = (*process)->Execute(kPluginName, items[k], record);
      r.wallMs += Ms(Clock::now() - start);
      if (!reply) {
        return Fail(Errorf("Execute of cluster %d (%d backups interleaved) failed: %s",
                           static_cast<int>(k), backups, reply.error().error_message()));
      }
      ++r.calls;
      const std::string check = CheckReply(*reply, shape, static_cast<int>(k));
      if (check.empty()) {
        ++r.repliesAsExpected;
      } else if (r.replyCheck.empty()) {
        r.replyCheck = Sprintf("cluster %d: %s", static_cast<int>(k), check);
      }
    }
  }
  r.requests = server.TotalRequests() - requests;
  auto stats = ReadProcessStats((*process)->Pid());
  if (!stats) return Fail(Errorf("cannot read the plugin's /proc entries"));
  r.peakKiB = stats->peakRssKiB;
  return r;
}

// The whole backup on a fresh plugin process while the namespace changes
// as in a rolling update: before every kChurnEvery-th call, the VM of a
// Machine of a Cluster still to come is replaced (a new VM with its owner
// and labels, the old one deleted, the Machine's provider ID pointed at the
// new one); halfway, a new Cluster is created, and backed up last. The
// replies of the Clusters left alone are checked against the generator; the
// replies of the changed ones and of the new Cluster against a cold call's
// for the same Cluster at that moment (a second plugin process, with a
// Backup record without UID), which must name the new VM and not the old.
Result<ChurnResult> RunChurned(const Options& o, const std::string& work,
                               const std::string& kubeconfig, fake::FakeApiServer& server,
                               const NamespaceShape& shape, const std::vector<std::string>& items,
                               const std::vector<std::string>& clusterNames) {
  ChurnResult r;
  auto process = PluginProcess::Launch(PluginLaunch(o, work, kubeconfig));
  if (!process) return Fail(process.error());
  auto checker = PluginProcess::Launch(PluginLaunch(o, work, kubeconfig));
  if (!checker) return Fail(checker.error());
  kube::ClientConfig config;
  config.Host = server.URL();
  auto api = kube::ApiClient::New(config);
  if (!api) return Fail(api.error());
  const kube::GroupVersionResource vms{"infrastructure.cluster.x-k8s.io", "v1beta1", "qelvarvms"};
  const kube::GroupVersionResource machines{"cluster.x-k8s.io", "v1beta1", "machines"};
  const kube::GroupVersionResource clusters{"cluster.x-k8s.io", "v1beta1", "clusters"};
  const std::string backup = NthBackup(99);
  const int count = static_cast<int>(items.size());
  const int newClusterAt = count / 2 / kChurnEvery * kChurnEvery;

  // Replaces a VM of cluster `index`; the old and the new VM's names.
  auto replaceVm = [&](int index, int step) -> Result<std::pair<std::string, std::string>> {
    kube::ListOptions selector;
    selector.LabelSelector =
        Sprintf("%s=%s", core::kClusterNameLabel, clusterNames[static_cast<std::size_t>(index)]);
    auto page = (*api)->List(vms, shape.ns, selector);
    if (!page) return Fail(page.error());
    if (page->Items.empty()) return Fail(Errorf("cluster %d has no VM", index));
    const nlohmann::json& old = page->Items.front();
    const std::string oldName = old["metadata"]["name"].get<std::string>();
    nlohmann::json fresh = old;
    for (const char* key : {"uid", "resourceVersion", "creationTimestamp", "managedFields", "generation"}) {
      fresh["metadata"].erase(key);
    }
    const std::string newName = Sprintf("%s-r%d", oldName, step);
    fresh["metadata"]["name"] = newName;
    if (auto made = (*api)->Create(vms, shape.ns, fresh); !made) return Fail(made.error());
    if (auto gone = (*api)->Delete(vms, shape.ns, oldName); !gone) return Fail(gone.error());
    // The Machine is named as its VM was.
    const std::string patch =
        nlohmann::json{{"spec", {{"providerID", "qelvar://" + newName}}}}.dump();
    if (auto patched = (*api)->Patch(machines, shape.ns, oldName, kube::PatchType::kMerge, patch);
        !patched) {
      return Fail(patched.error());
    }
    return std::make_pair(oldName, newName);
  };

  std::map<int, std::pair<std::string, std::string>> replaced;  // by cluster index
  std::string newCluster;  // the created Cluster as the server stored it
  long excluded = 0;       // requests of the changes and of the reference calls
  const long requests = server.TotalRequests();
  auto note = [&](const std::string& what, const std::string& check) {
    if (check.empty()) {
      ++r.asExpected;
    } else if (r.replyCheck.empty()) {
      r.replyCheck = what + ": " + check;
    }
  };
  // Compares `reply` with a cold call's reply for the same item; with
  // `vm`, the reference must name the new VM and not the old one.
  auto checkFresh = [&](const generated::ExecuteResponse& reply, const std::string& item,
                        const std::pair<std::string, std::string>* vm) -> Result<std::string> {
    const long before = server.TotalRequests();
    auto fresh = (*checker)->Execute(kPluginName, item, kBackup);
    excluded += server.TotalRequests() - before;
    if (!fresh) return Fail(Errorf("the reference call failed: %s", fresh.error().error_message()));
    ++r.checkedAgainstFresh;
    const auto want = Identifiers(*fresh);
    if (vm) {
      auto has = [&](const std::string& name) {
        return want.contains(
            IdentifierKey{"infrastructure.cluster.x-k8s.io", "qelvarvms", shape.ns, name});
      };
      if (has(vm->first) || !has(vm->second)) {
        return Sprintf("the fresh listing names VM %s and not %s", vm->first, vm->second);
      }
    }
    return CompareIdentifiers(Identifiers(reply), want);
  };

  for (int k = 0; k < count; ++k) {
    if (k > 0 && k % kChurnEvery == 0) {
      const long before = server.TotalRequests();
      const int target = std::min(count - 1, k + kChurnEvery / 2);
      auto vm = replaceVm(target, k);
      if (!vm) return Fail(Wrapf(vm.error(), "replacing a VM of cluster %d", target));
      replaced[target] = *vm;
      ++r.changes;
      if (k == newClusterAt) {
        const std::string name = "wc-created-meanwhile";
        nlohmann::json cluster = {
            {"apiVersion", "cluster.x-k8s.io/v1beta1"},
            {"kind", "Cluster"},
            {"metadata",
             {{"name", name},
              {"namespace", shape.ns},
              {"labels", {{std::string(core::kClusterNameLabel), name}}}}},
            {"spec",
             {{"clusterNetwork",
               {{"pods", {{"cidrBlocks", nlohmann::json::array({"192.168.0.0/16"})}}}}}}}};
        auto made = (*api)->Create(clusters, shape.ns, cluster);
        if (!made) return Fail(Wrapf(made.error(), "creating a Cluster"));
        newCluster = made->dump();
      }
      excluded += server.TotalRequests() - before;
    }
    const auto start = Clock::now();
    auto reply = (*process)->Execute(kPluginName, items[static_cast<std::size_t>(k)], backup);
    r.wallMs += Ms(Clock::now() - start);
    if (!reply) {
      return Fail(Errorf("Execute of cluster %d of the churned backup failed: %s", k,
                         reply.error().error_message()));
    }
    ++r.calls;
    const std::string what = Sprintf("cluster %d", k);
    if (auto it = replaced.find(k); it != replaced.end()) {
      auto check = checkFresh(*reply, items[static_cast<std::size_t>(k)], &it->second);
      if (!check) return Fail(check.error());
      r.differFromFresh += !check->empty();
      note(what + " (VM replaced)", *check);
    } else {
      note(what, CheckReply(*reply, shape, k));
    }
  }
  if (!newCluster.empty()) {
    const auto start = Clock::now();
    auto reply = (*process)->Execute(kPluginName, newCluster, backup);
    r.wallMs += Ms(Clock::now() - start);
    if (!reply) return Fail(Errorf("Execute of the new Cluster failed: %s", reply.error().error_message()));
    ++r.calls;
    auto check = checkFresh(*reply, newCluster, nullptr);
    if (!check) return Fail(check.error());
    r.differFromFresh += !check->empty();
    note("the new Cluster", *check);
  }
  r.requests = server.TotalRequests() - requests - excluded;
  return r;
}

// With `withPeer`, kubectl lists the same resources; with `withBackups`,
// every Cluster is backed up as one backup, one call after another and
// kItemWorkers at once, then by several backups interleaved and under
// churn; with `withTls`, the same namespace is measured over TLS.
Result<ScaleResult> RunScale(const Options& o, int factor,
                             const std::vector<fake::ResourceType>& base, const std::string& work,
                             bool withPeer, bool withBackups, bool withTls) {
  ScaleResult r;
  r.factor = factor;
  NamespaceShape shape;
  shape.clusters = o.clusters * factor;
  r.clusters = shape.clusters;

  Progress(Sprintf("%dx: generating %d clusters", factor, shape.clusters));
  auto t = Clock::now();
  auto generated = GenerateNamespace(shape, base);
  if (!generated) return Fail(generated.error());
  r.generateSeconds = Ms(Clock::now() - t) / 1000;
  r.objects = generated->objects;
  r.objectsInNamespace = generated->objectsInNamespace;
  r.resources = generated->resources.size();
  fake::ServerOptions serverOptions;
  serverOptions.resources = std::move(generated->resources);
  serverOptions.objectDocuments = std::move(generated->documents);
  if (withBackups) serverOptions.objectDocuments.push_back(SmallClusterDocument());
  std::optional<fake::ServerOptions> tlsOptions;
  if (withTls) tlsOptions = serverOptions;
  t = Clock::now();
  auto server = fake::FakeApiServer::Start(std::move(serverOptions));
  if (!server) return Fail(server.error());
  r.loadSeconds = Ms(Clock::now() - t) / 1000;
  const std::string kubeconfig = Sprintf("%s/kubeconfig-%dx", work, factor);
  if (auto ok = (*server)->WriteKubeconfig(kubeconfig, shape.ns); !ok) return Fail(ok.error());

  std::string item;
  {
    kube::ClientConfig config;
    config.Host = (*server)->URL();
    auto api = kube::ApiClient::New(config);
    if (!api) return Fail(api.error());
    auto cluster = (*api)->Get({"cluster.x-k8s.io", "v1beta1", "clusters"}, shape.ns,
                               generated->clusterNames.front());
    if (!cluster) return Fail(cluster.error());
    item = cluster->dump();
  }

  Progress(Sprintf("%dx: %s objects made in %s s and loaded in %s s; Execute through the plugin",
                   factor, Thousands(static_cast<long long>(r.objects)),
                   Fixed(r.generateSeconds, 1), Fixed(r.loadSeconds, 1)));
  {
    auto process = PluginProcess::Launch(PluginLaunch(o, work, kubeconfig));
    if (!process) return Fail(process.error());
    auto& plugin = **process;
    auto execute = [&]() -> Result<int> {
      auto reply = plugin.Execute(kPluginName, item, kBackup);
      if (!reply) return Fail(Errorf("Execute failed: %s", reply.error().error_message()));
      if (r.identifiers == 0) r.replyCheck = CheckReply(*reply, shape);
      return reply->additionalitems_size();
    };
    t = Clock::now();
    auto first = execute();
    if (!first) return Fail(first.error());
    r.firstExecuteMs = Ms(Clock::now() - t);
    r.identifiers = *first;
    auto fresh = ReadProcessStats(plugin.Pid());
    if (!fresh) return Fail(Errorf("cannot read the plugin's /proc entries"));
    r.peakKiB = fresh->peakRssKiB;
    r.fileKiB = fresh->fileRssKiB;

    std::vector<double> wall, cpu;
    const int runs = factor >= 16 ? o.largeScaleRuns : o.executeRuns;
    for (int k = 0; k < runs; ++k) {
      (*server)->RecordRequests(true);
      auto before = ReadProcessStats(plugin.Pid());
      t = Clock::now();
      auto n = execute();
      const double ms = Ms(Clock::now() - t);
      auto after = ReadProcessStats(plugin.Pid());
      (*server)->RecordRequests(false);
      if (!n) return Fail(n.error());
      if (!before || !after) return Fail(Errorf("cannot read the plugin's /proc entries"));
      wall.push_back(ms);
      cpu.push_back(after->cpuMs - before->cpuMs);
    }
    r.executeMs = Median(wall);
    r.cpuMs = Median(cpu);
  }
  const std::vector<fake::RecordedRequest> log = (*server)->RecordedRequests();
  r.requests = static_cast<int>(log.size());

  Progress(Sprintf("%dx: the floor, %d requests replayed", factor, r.requests));
  Replayer replayer((*server)->URL(), log);
  std::vector<double> floor;
  std::vector<double> floorCpu;
  for (int k = 0; k < o.floorRuns; ++k) {
    auto totals = replayer.Run();
    if (!totals) return Fail(totals.error());
    floor.push_back(totals->wallMs);
    floorCpu.push_back(totals->cpuMs);
    r.floorBytes = totals->bodyBytes;
    r.floorWireBytes = totals->wireBodyBytes;
    r.floorCompressed = totals->compressedBodies;
    r.floorConnections = totals->connections;
  }
  r.floorMs = Median(floor);
  r.floorCpuMs = Median(floorCpu);
  auto listed = replayer.CountListedObjects();
  if (!listed) return Fail(listed.error());
  r.listed = *listed;

  if (tlsOptions) {
    Progress(Sprintf("%dx: over TLS%s", factor, o.baseline.empty() ? "" : ", beside the baseline"));
    auto tls = RunTls(o, work, std::move(*tlsOptions), shape, item);
    tlsOptions.reset();
    if (!tls) return Fail(Wrapf(tls.error(), "over TLS"));
    r.tls = std::move(*tls);
  }

  std::vector<std::string> items;
  if (withBackups) {
    kube::ClientConfig config;
    config.Host = (*server)->URL();
    auto api = kube::ApiClient::New(config);
    if (!api) return Fail(api.error());
    for (const std::string& name : generated->clusterNames) {
      auto cluster = (*api)->Get({"cluster.x-k8s.io", "v1beta1", "clusters"}, shape.ns, name);
      if (!cluster) return Fail(cluster.error());
      items.push_back(cluster->dump());
    }
    auto small = (*api)->Get({"cluster.x-k8s.io", "v1beta1", "clusters"}, kSmallNamespace,
                             kSmallCluster);
    if (!small) return Fail(small.error());
    for (const int workers : {1, kItemWorkers}) {
      Progress(Sprintf("%dx: the whole backup, %d Clusters, %d at once", factor,
                       static_cast<int>(items.size()), workers));
      auto backup = RunBackup(o, work, kubeconfig, **server, shape, items, workers,
                              workers == 1 ? small->dump() : "");
      if (!backup) return Fail(backup.error());
      r.backups.push_back(std::move(*backup));
    }
    // As many backups as the plugin holds listings for, and one more: those
    // push each other out, every call a cold one. Not with --quick.
    const int held = static_cast<int>(core::kMaxSnapshotsHeld);
    for (const int backups : {held, held + 1}) {
      if (o.quick && backups > held) continue;
      Progress(Sprintf("%dx: %d whole backups interleaved", factor, backups));
      auto interleaved = RunInterleaved(o, work, kubeconfig, **server, shape, items, backups);
      if (!interleaved) return Fail(interleaved.error());
      r.interleaved.push_back(*interleaved);
    }
  }

  if (withPeer) {
    const auto resources = ListedResources(log, shape.ns);
    Progress(
        Sprintf("%dx: kubectl listing %d resources", factor, static_cast<int>(resources.size())));
    auto peer = RunPeer(o, **server, kubeconfig, work, shape.ns, resources);
    if (peer) {
      r.peer = *peer;
    } else {
      r.peerError = peer.error().Text();
    }
  }
  // Last: it changes the namespace.
  if (withBackups) {
    Progress(Sprintf("%dx: the whole backup under churn", factor));
    auto churn = RunChurned(o, work, kubeconfig, **server, shape, items, generated->clusterNames);
    if (!churn) return Fail(churn.error());
    r.churn = *churn;
  }
  (*server)->Stop();
  return r;
}

// ---------------------------------------------------------------------------
// Start-up, idle footprint, transport.

// Milliseconds from starting the plugin to its handshake line, `runs` times.
Result<std::vector<double>> StartupTimes(const Options& o, const std::string& socketDir, bool tls,
                                         int runs) {
  LaunchOptions launch = PluginLaunch(o, socketDir, "");
  launch.mutualTls = tls;
  std::string certPem;
  if (tls) {
    auto cert = testhost::MakeHostClientCertificate();
    if (!cert) return Fail(cert.error());
    certPem = cert->certPem;
  }
  testhost::SpawnRequest request;
  request.path = o.plugin;
  request.argv = {o.plugin};
  request.env = testhost::BuildLaunchEnvironment(launch, testhost::CurrentEnvironment(), certPem);
  std::vector<double> times;
  for (int k = 0; k < runs; ++k) {
    const auto start = Clock::now();
    auto child = testhost::ChildProcess::Spawn(request);
    if (!child) return Fail(child.error());
    (*child)->WaitUntil(10000, [](const testhost::ChildOutput& out) {
      return out.stdoutText.find('\n') != std::string::npos || out.stdoutClosed || out.exited;
    });
    const double ms = Ms(Clock::now() - start);
    if ((*child)->StdoutText().find('\n') == std::string::npos) {
      return Fail(Errorf("no handshake line; standard error: %s", (*child)->StderrText()));
    }
    times.push_back(ms);
    // The destructor kills and reaps it; the socket directory goes at the end.
  }
  return times;
}

// CPU time and minor page faults of a plugin process from its start to its
// handshake line.
struct StartupCost {
  double cpuMs = 0;
  long long minorFaults = 0;
};

// StartupCost of each executable, `runs` times, the executables taking
// turns; the results in the order of `executables`.
Result<std::vector<std::vector<StartupCost>>> StartupCosts(
    const Options& o, const std::string& socketDir, const std::vector<std::string>& executables,
    int runs) {
  std::vector<std::vector<StartupCost>> out(executables.size());
  for (int k = 0; k < runs; ++k) {
    for (std::size_t e = 0; e < executables.size(); ++e) {
      const LaunchOptions launch = PluginLaunch(o, socketDir, "", executables[e]);
      testhost::SpawnRequest request;
      request.path = executables[e];
      request.argv = {executables[e]};
      request.env = testhost::BuildLaunchEnvironment(launch, testhost::CurrentEnvironment(), "");
      auto child = testhost::ChildProcess::Spawn(request);
      if (!child) return Fail(child.error());
      (*child)->WaitUntil(10000, [](const testhost::ChildOutput& output) {
        return output.stdoutText.find('\n') != std::string::npos || output.stdoutClosed ||
               output.exited;
      });
      const auto cpu = ReadProcessCpuMs((*child)->Pid());
      const auto stats = ReadProcessStats((*child)->Pid());
      if ((*child)->StdoutText().find('\n') == std::string::npos || !cpu || !stats) {
        return Fail(Errorf("%s: no handshake line; standard error: %s", executables[e],
                           (*child)->StderrText()));
      }
      out[e].push_back({*cpu, stats->minorFaults});
    }
  }
  return out;
}

// A namespace "big" with one Cluster and `count` ConfigMaps, as one List.
std::string LargeNamespaceDocument(int count) {
  std::string doc =
      R"({"apiVersion":"v1","kind":"List","items":[{"apiVersion":"cluster.x-k8s.io/v1beta1","kind":"Cluster","metadata":{"name":"big","namespace":"big","uid":"uid-big"}})";
  for (int k = 0; k < count; ++k) {
    doc += Sprintf(
        R"(,{"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"config-map-with-a-longish-name-%d","namespace":"big","uid":"uid-big-cm-%d"}})",
        k, k);
  }
  return doc + "]}";
}

// AppliesTo round trips and one large Execute reply, directly and over the
// multiplexed connection, with and without mutual TLS.
Status Transport(const Options& o, const std::string& work, Table& table) {
  auto options = fake::FakeApiServer::LoadConfig(cbp::paths::Source("test/fixtures/sample-cluster/config.yaml"));
  if (!options) return Fail(options.error());
  options->objectDocuments.push_back(LargeNamespaceDocument(o.largeExecuteObjects));
  auto server = fake::FakeApiServer::Start(std::move(*options));
  if (!server) return Fail(server.error());
  const std::string kubeconfig = work + "/kubeconfig-transport";
  if (auto ok = (*server)->WriteKubeconfig(kubeconfig); !ok) return Fail(ok.error());
  kube::ClientConfig config;
  config.Host = (*server)->URL();
  auto api = kube::ApiClient::New(config);
  if (!api) return Fail(api.error());
  auto cluster = (*api)->Get({"cluster.x-k8s.io", "v1beta1", "clusters"}, "big", "big");
  if (!cluster) return Fail(cluster.error());
  const std::string item = cluster->dump();
  const std::string backup = R"({"metadata":{"namespace":"quarrow-everything"}})";

  double directExecute = 0;
  for (const bool tls : {false, true}) {
    for (const bool multiplexed : {false, true}) {
      const std::string mode =
          Sprintf("%s, %s", tls ? "mutual TLS" : "plain", multiplexed ? "multiplexed" : "direct");
      Progress("transport: " + mode);
      LaunchOptions launch = PluginLaunch(o, work, kubeconfig);
      launch.mutualTls = tls;
      if (multiplexed) launch.multiplex = "true";
      auto process = PluginProcess::Launch(launch);
      if (!process) return Fail(process.error());
      auto& host = **process;
      if (!host.AppliesTo(kPluginName)) return Fail(Errorf("AppliesTo failed (%s)", mode));
      std::vector<double> rtt;
      for (int k = 0; k < o.roundTrips; ++k) {
        const auto start = Clock::now();
        if (!host.AppliesTo(kPluginName)) return Fail(Errorf("AppliesTo failed (%s)", mode));
        rtt.push_back(Ms(Clock::now() - start) * 1000);
      }
      std::vector<double> execute;
      for (int k = 0; k < o.largeExecuteRuns; ++k) {
        const auto start = Clock::now();
        auto reply = host.Execute(kPluginName, item, backup);
        if (!reply || reply->additionalitems_size() < o.largeExecuteObjects + 1) {
          return Fail(Errorf("unexpected large Execute reply (%s): %s", mode,
                             reply ? std::to_string(reply->additionalitems_size()) + " identifiers"
                                   : reply.error().error_message()));
        }
        execute.push_back(Ms(Clock::now() - start));
      }
      const double executeMs = Median(execute);
      if (!multiplexed) directExecute = executeMs;
      table.Add(Sprintf("AppliesTo round trip, %s (median of %d)", mode, o.roundTrips),
                Fixed(Median(rtt), 0) + " µs");
      table.Add(
          Sprintf("backup-everything Execute, %s identifiers, %s (median of %d)",
                  Thousands(o.largeExecuteObjects + 1), mode, o.largeExecuteRuns),
          Millis(executeMs) +
              (multiplexed ? Sprintf(" (%s× direct)", Fixed(executeMs / directExecute, 2)) : ""));
    }
  }
  (*server)->Stop();
  return {};
}

// ---------------------------------------------------------------------------

Result<Options> ParseArgs(int argc, char** argv) {
  Options o;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    auto value = [&]() -> Result<std::string> {
      if (k + 1 >= argc) return Fail(Errorf("%s needs a value", a));
      return std::string(argv[++k]);
    };
    if (a == "--clusters") {
      auto v = value();
      if (!v) return Fail(v.error());
      o.clusters = std::atoi(v->c_str());
      if (o.clusters < 1) return Fail(Errorf("--clusters must be a positive number"));
    } else if (a == "--scales") {
      auto v = value();
      if (!v) return Fail(v.error());
      o.scales.clear();
      std::stringstream in(*v);
      for (std::string s; std::getline(in, s, ',');) {
        const int f = std::atoi(s.c_str());
        if (f < 1) return Fail(Errorf("--scales takes positive factors, e.g. 1,4,16"));
        o.scales.push_back(f);
      }
      if (o.scales.empty() || o.scales.front() != 1) {
        return Fail(Errorf("--scales must start with 1 (the other scales are compared with it)"));
      }
    } else if (a == "--baseline") {
      auto v = value();
      if (!v) return Fail(v.error());
      o.baseline = *v;
    } else if (a == "--quick") {
      o.quick = true;
    } else if (a == "--execute-only") {
      o.executeOnly = true;
    } else if (o.plugin.empty() && !a.starts_with("-")) {
      o.plugin = a;
    } else {
      return Fail(Errorf("unknown argument %q", a));
    }
  }
  if (o.plugin.empty()) return Fail(Errorf("the plugin executable is missing"));
  if (o.quick) {
    o.executeRuns = o.largeScaleRuns = o.floorRuns = o.peerRuns = 1;
    o.startupRuns = 3;
    o.roundTrips = 100;
    o.largeExecuteRuns = 1;
    o.tlsRuns = 1;
  }
  return o;
}

int Main(int argc, char** argv) {
  auto parsed = ParseArgs(argc, argv);
  if (!parsed) {
    std::cerr << "cbp-bench: " << parsed.error().Text()
              << "\nusage: cbp-bench PLUGIN [--baseline PLUGIN] [--clusters N] [--scales 1,4,16] "
                 "[--quick] [--execute-only]\n";
    return 2;
  }
  const Options o = *parsed;
  for (const std::string& executable : {o.plugin, o.baseline}) {
    if (!executable.empty() && access(executable.c_str(), X_OK) != 0) {
      std::cerr << "cbp-bench: " << executable << " is not an executable\n";
      return 2;
    }
  }
  char pattern[] = "/tmp/cbp-bench.XXXXXX";
  if (!mkdtemp(pattern)) {
    std::cerr << "cbp-bench: cannot make a work directory\n";
    return 1;
  }
  const std::string work = pattern;
  const auto started = Clock::now();
  Table table;
  auto fail = [&](const Error& e) {
    std::cerr << "cbp-bench: " << e.Text() << "\n";
    fs::remove_all(work);
    return 1;
  };

  auto sample = fake::FakeApiServer::LoadConfig(cbp::paths::Source("test/fixtures/sample-cluster/config.yaml"));
  if (!sample) return fail(sample.error());

  // Start-up and the idle plugin come first, with nothing else in memory.
  std::vector<double> plainStart, tlsStart;
  std::vector<std::vector<StartupCost>> startCosts;  // the plugin's, then the baseline's
  std::string baselineStartError;
  std::optional<ProcessStats> idle;
  if (!o.executeOnly) {
    Progress("start-up to the handshake line");
    auto plain = StartupTimes(o, work, false, o.startupRuns);
    if (!plain) return fail(plain.error());
    plainStart = *plain;
    auto tls = StartupTimes(o, work, true, o.startupRuns);
    if (!tls) return fail(tls.error());
    tlsStart = *tls;
    std::vector<std::string> executables = {o.plugin};
    if (!o.baseline.empty()) executables.push_back(o.baseline);
    auto costs = StartupCosts(o, work, executables, o.startupRuns);
    if (!costs && executables.size() > 1) {
      // The baseline may be what fails: measure the plugin alone.
      baselineStartError = costs.error().Text();
      costs = StartupCosts(o, work, {o.plugin}, o.startupRuns);
    }
    if (!costs) return fail(costs.error());
    startCosts = *costs;
    auto process = PluginProcess::Launch(PluginLaunch(o, work, ""));
    if (!process) return fail(process.error());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    idle = ReadProcessStats((*process)->Pid());
    if (!idle) return fail(Errorf("cannot read the plugin's /proc entries"));
  }

  std::vector<ScaleResult> scales;
  for (const int factor : o.scales) {
    const bool first = factor == 1 && !o.executeOnly;
    auto r = RunScale(o, factor, sample->resources, work, first, first, first);
    if (!r) return fail(r.error());
    scales.push_back(std::move(*r));
  }

  Table transport;
  if (!o.executeOnly) {
    if (auto ok = Transport(o, work, transport); !ok) return fail(ok.error());
  }

  // The whole backups' plugins have been idle since their last call: once
  // the snapshot store's idle limit has passed, it drops what they hold.
  // The limit is the store's default (SnapshotLimits::idle); the
  // configuration ConfigMap has no key for it. Not waited for with --quick.
  const core::SnapshotLimits limits;
  std::vector<ProcessStats> afterIdle;
  if (!o.quick) {
    for (BackupResult& b : scales.front().backups) {
      const auto dropped = b.lastCall + limits.idle + kDropMargin;
      if (Clock::now() < dropped) {
        Progress(Sprintf("waiting %d s for the snapshot's idle limit",
                         static_cast<int>(Ms(dropped - Clock::now()) / 1000)));
        std::this_thread::sleep_until(dropped);
      }
      auto now = ReadProcessStats(b.process->Pid());
      if (!now) return fail(Errorf("cannot read the plugin's /proc entries"));
      afterIdle.push_back(*now);
    }
  }

  // --- the table ---------------------------------------------------------
  const ScaleResult& one = scales.front();
  const int runs1 = o.executeRuns;
  table.Section(
      Sprintf("Execute of one Cluster, generated namespace at 1x (%d clusters)", one.clusters));
  table.Add(
      "objects: served / in the namespace / listed by the plugin",
      Sprintf("%s / %s / %s", Thousands(static_cast<long long>(one.objects)),
              Thousands(static_cast<long long>(one.objectsInNamespace)), Thousands(one.listed)));
  table.Add("API resources in discovery / requests per Execute",
            Sprintf("%d / %d", static_cast<int>(one.resources), one.requests));
  table.Add("identifiers returned (checked against the generator)",
            Sprintf("%d%s", one.identifiers,
                    one.replyCheck.empty() ? ", as expected" : ": " + one.replyCheck),
            "the cluster's tree", Verdict(one.replyCheck.empty()));
  table.Add(Sprintf("Execute wall time as the host sees it (median of %d)", runs1),
            Millis(one.executeMs));
  table.Add("first Execute of a fresh plugin", Millis(one.firstExecuteMs));
  table.Add(Sprintf("plugin CPU time per Execute (median of %d)", runs1), Millis(one.cpuMs));
  const double memoryLimitKiB =
      static_cast<double>(one.listed) * kMemoryPerObjectKiB + kMemoryBaseMiB * 1024;
  table.Add("peak memory of a fresh plugin after one Execute (VmHWM)",
            MiB(static_cast<double>(one.peakKiB)),
            Sprintf("≤ %s KiB × listed + %s MiB = %s", Fixed(kMemoryPerObjectKiB, 1),
                    Fixed(kMemoryBaseMiB, 0), MiB(memoryLimitKiB)),
            Verdict(static_cast<double>(one.peakKiB) <= memoryLimitKiB));
  table.Add(
      Sprintf("(a) floor: the same %d requests, one keep-alive connection, gzip asked for and "
              "inflated as the plugin does, bodies then discarded, no JSON decoded (median of %d)",
              one.requests, o.floorRuns),
      Sprintf("%s, client CPU %s (%s body bytes inflated, %s received, %d answers compressed; "
              "%d connection%s)",
              Millis(one.floorMs), Millis(one.floorCpuMs), Thousands(one.floorBytes),
              Thousands(one.floorWireBytes), one.floorCompressed,
              static_cast<int>(one.floorConnections), one.floorConnections == 1 ? "" : "s"));
  const double floorRatio = one.executeMs / one.floorMs;
  table.Add("Execute / floor", Fixed(floorRatio, 2), Sprintf("≤ %s", Fixed(kFloorRatioTarget, 1)),
            Verdict(floorRatio <= kFloorRatioTarget));
  if (one.peer) {
    table.Add(
        Sprintf(
            "(b) kubectl get of the same %d resources, chunk size %d, fresh cache (median of %d)",
            static_cast<int>(one.peer->resources), static_cast<int>(core::kListPageSize),
            o.peerRuns),
        Sprintf("%s (%d requests)", Millis(one.peer->medianMs),
                static_cast<int>(one.peer->requests)));
    const double peerRatio = one.peer->medianMs / one.executeMs;
    table.Add("kubectl / Execute", Fixed(peerRatio, 2), Sprintf("≥ %s", Fixed(kPeerRatioTarget, 0)),
              Verdict(peerRatio >= kPeerRatioTarget));
  } else if (!o.executeOnly) {
    table.Add("(b) kubectl", "failed: " + one.peerError, "", "missed");
  }


  if (one.tls) {
    const TlsResult& t = *one.tls;
    const auto& first = t.today.first;
    const auto& warm = t.today.warm;
    const int n = static_cast<int>(first.size());
    table.Section(Sprintf("Over TLS with a bearer token, 1x: (a) the first Execute of a fresh "
                          "process, (b) a later cold listing in the same process (median of %d "
                          "processes)",
                          n));
    table.Add("identifiers returned over TLS (checked against the generator)",
              Sprintf("%d%s", t.identifiers, t.replyCheck.empty() ? ", as expected" : ": " + t.replyCheck),
              "the cluster's tree", Verdict(t.replyCheck.empty()));
    auto med = [](const std::vector<CallCost>& v, auto f) { return MedianOf(v, f); };
    const double requestsA = med(first, [](const CallCost& c) { return c.requests; });
    const double requestsB = med(warm, [](const CallCost& c) { return c.requests; });
    auto handshakes = [&](const std::vector<CallCost>& v) {
      return Sprintf("%s connections, %s full and %s resumed handshakes",
                     Fixed(med(v, [](const CallCost& c) { return c.tls.connections; }), 0),
                     Fixed(med(v, [](const CallCost& c) { return c.tls.handshakes - c.tls.resumed; }), 0),
                     Fixed(med(v, [](const CallCost& c) { return c.tls.resumed; }), 0));
    };
    const double fullA = med(first, [](const CallCost& c) { return c.tls.handshakes - c.tls.resumed; });
    const double fullB = med(warm, [](const CallCost& c) { return c.tls.handshakes - c.tls.resumed; });
    table.Add("API requests: (a); (b)", Sprintf("%s; %s", Fixed(requestsA, 0), Fixed(requestsB, 0)));
    table.Add("(a) TCP connections opened, TLS handshakes (counted by the server)", handshakes(first),
              Sprintf("%d full", kFullHandshakesTarget), Verdict(fullA <= kFullHandshakesTarget));
    table.Add("(b) TCP connections opened, TLS handshakes (counted by the server)", handshakes(warm),
              Sprintf("≤ %d full", kFullHandshakesTarget), Verdict(fullB <= kFullHandshakesTarget));
    const double floorPerRequest =
        t.floorSyscalls ? static_cast<double>(t.floorSyscalls->total) /
                              static_cast<double>(std::max(1, t.floorRequests))
                        : 0;
    if (t.tracedFirst && t.tracedWarm) {
      table.Add("threads created by the plugin during the call (clone, clone3 under strace): (a); (b)",
                Sprintf("%d; %d", static_cast<int>(t.tracedFirst->syscalls.Count(SyscallCounts::Kind::kClone)),
                        static_cast<int>(t.tracedWarm->syscalls.Count(SyscallCounts::Kind::kClone))));
      auto syscalls = [&](const std::string& what, const TracedCall& c) {
        const double perRequest =
            static_cast<double>(c.syscalls.total) / static_cast<double>(std::max(1L, c.requests));
        const double limit = std::min(kSyscallsPerRequestTarget,
                                      t.floorSyscalls ? kSyscallsFloorFactor * floorPerRequest
                                                      : kSyscallsPerRequestTarget);
        table.Add(Sprintf("%s: system calls of the plugin by kind (strace -f -c)", what),
                  SyscallMix(c.syscalls, c.requests),
                  Sprintf("≤ %s and ≤ %s × floor = %s per request", Fixed(kSyscallsPerRequestTarget, 0),
                          Fixed(kSyscallsFloorFactor, 1),
                          t.floorSyscalls ? Fixed(kSyscallsFloorFactor * floorPerRequest, 2) : "?"),
                  Verdict(t.floorSyscalls && perRequest <= limit));
      };
      syscalls("(a)", *t.tracedFirst);
      syscalls("(b)", *t.tracedWarm);
      const bool same = t.tracedFirst->requests == static_cast<long>(requestsA) &&
                        t.tracedWarm->requests == static_cast<long>(requestsB);
      table.Add("API requests under strace / without it: (a); (b)",
                Sprintf("%d / %s; %d / %s", static_cast<int>(t.tracedFirst->requests),
                        Fixed(requestsA, 0), static_cast<int>(t.tracedWarm->requests),
                        Fixed(requestsB, 0)),
                "the same", Verdict(same));
    } else {
      table.Add("system calls and threads of the plugin (strace)", "not measured: " + t.traceError, "",
                "missed");
    }
    if (t.floorSyscalls) {
      table.Add(Sprintf("floor client over TLS, the %d requests of (b): system calls by kind (its pass "
                        "in a forked child under strace, with the 2 pipe calls that start and end it)",
                        t.floorRequests),
                SyscallMix(*t.floorSyscalls, t.floorRequests));
    } else {
      table.Add("floor client over TLS: system calls", "not measured: " + t.floorTraceError, "", "missed");
    }
    table.Add("minor page faults per cold listing: (a); (b); floor client",
              Sprintf("%s; %s; %s",
                      Thousands(static_cast<long long>(med(first, [](const CallCost& c) { return c.minorFaults; }))),
                      Thousands(static_cast<long long>(med(warm, [](const CallCost& c) { return c.minorFaults; }))),
                      Thousands(t.floorFaults)));
    const double cpuA = med(first, [](const CallCost& c) { return c.cpuMs; });
    const double cpuB = med(warm, [](const CallCost& c) { return c.cpuMs; });
    table.Add(Sprintf("(b) plugin CPU / the floor client's CPU over TLS (floor: one connection, blocking "
                      "reads, median of %d)",
                      o.floorRuns),
              Sprintf("%s (%s / %s; the floor's wall time %s); (a) %s", Fixed(cpuB / t.floorCpuMs, 2),
                      Millis(cpuB), Millis(t.floorCpuMs), Millis(t.floorMs), Millis(cpuA)),
              Sprintf("≤ %s", Fixed(kTlsCpuTarget, 1)), Verdict(cpuB / t.floorCpuMs <= kTlsCpuTarget));
    const double anonLimit = static_cast<double>(one.listed) * kMemoryPerObjectKiB + kAnonBaseMiB * 1024;
    const double anonA = med(first, [](const CallCost& c) { return c.peakAnonKiB; });
    table.Add("(a) anonymous memory (RssAnon) at the peak of the call, sampled every 2 ms; (b)",
              Sprintf("%s; %s", MiB(anonA),
                      MiB(med(warm, [](const CallCost& c) { return c.peakAnonKiB; }))),
              Sprintf("≤ %s KiB × listed + %s MiB = %s", Fixed(kMemoryPerObjectKiB, 1),
                      Fixed(kAnonBaseMiB, 0), MiB(anonLimit)),
              Verdict(anonA <= anonLimit));
  }
  if (!one.backups.empty()) {
    table.Section(Sprintf("Whole backup: all %d Clusters of the 1x namespace with one Backup record "
                          "(one UID), one fresh plugin process each",
                          one.backups.front().calls));
    const double coldFloor = one.executeMs / one.floorMs;
    table.Add("one cold call / the sequential floor", Fixed(coldFloor, 2),
              Sprintf("≤ %s", Fixed(kColdFloorTarget, 1)), Verdict(coldFloor <= kColdFloorTarget));
    for (std::size_t k = 0; k < one.backups.size(); ++k) {
      const BackupResult& b = one.backups[k];
      const std::string mode =
          b.workers == 1 ? "one after another" : Sprintf("%d at once", b.workers);
      const long long requestLimit =
          static_cast<long long>(one.requests) +
          static_cast<long long>(kRequestsPerFurtherCluster) * (b.calls - 1);
      table.Add(Sprintf("%s: requests to the API server", mode),
                Sprintf("%s (%d × one cold call: %s)", Thousands(b.requests), b.calls,
                        Thousands(static_cast<long long>(one.requests) * b.calls)),
                Sprintf("≤ cold + %d × %d = %s", kRequestsPerFurtherCluster, b.calls - 1,
                        Thousands(requestLimit)),
                Verdict(b.requests <= requestLimit));
      const double wallLimit = kBackupWallFactor * one.executeMs;
      table.Add(Sprintf("%s: wall time", mode),
                Sprintf("%s, %s× one cold call (%d × one cold call: %s)", Millis(b.wallMs),
                        Fixed(b.wallMs / one.executeMs, 2), b.calls, Millis(one.executeMs * b.calls)),
                Sprintf("≤ %s × cold = %s", Fixed(kBackupWallFactor, 0), Millis(wallLimit)),
                Verdict(b.wallMs <= wallLimit));
      table.Add(Sprintf("%s: plugin CPU; peak memory (VmHWM), per listed object", mode),
                Sprintf("%s; %s, %s KiB", Millis(b.cpuMs), MiB(static_cast<double>(b.peakKiB)),
                        Fixed(static_cast<double>(b.peakKiB) /
                                  static_cast<double>(std::max(1LL, one.listed)),
                              2)));
      table.Add(Sprintf("%s: replies checked against the generator", mode),
                Sprintf("%d of %d as expected%s", b.repliesAsExpected, b.calls,
                        b.replyCheck.empty() ? "" : "; " + b.replyCheck),
                "each Cluster's tree", Verdict(b.repliesAsExpected == b.calls));
      const double idleLimit = static_cast<double>(b.idleKiB) * (1 + kDroppedMemorySlack);
      // The anonymous part is what the plugin's own memory can give back;
      // the rest is pages of the executable and libraries that the calls
      // touched, which stay mapped.
      auto dropped = [&](const std::string& what, long kib, long anonKiB) {
        table.Add(Sprintf("%s: memory %s (VmRSS; of it RssAnon)", mode, what),
                  Sprintf("%s (idle before the backup %s, %s%s %%); %s anonymous (idle %s)",
                          MiB(static_cast<double>(kib)), MiB(static_cast<double>(b.idleKiB)),
                          kib >= b.idleKiB ? "+" : "",
                          Fixed(100.0 * static_cast<double>(kib - b.idleKiB) /
                                    static_cast<double>(b.idleKiB),
                                0),
                          MiB(static_cast<double>(anonKiB)),
                          MiB(static_cast<double>(b.idleAnonKiB))),
                  Sprintf("≤ idle + %d %% = %s", static_cast<int>(kDroppedMemorySlack * 100),
                          MiB(idleLimit)),
                  Verdict(static_cast<double>(kib) <= idleLimit));
        const double anonLimit = static_cast<double>(b.idleAnonKiB) + kDroppedAnonSlackMiB * 1024;
        table.Add(Sprintf("%s: anonymous memory %s (RssAnon)", mode, what),
                  Sprintf("%s (idle before the backup %s)", MiB(static_cast<double>(anonKiB)),
                          MiB(static_cast<double>(b.idleAnonKiB))),
                  Sprintf("≤ idle + %s MiB = %s", Fixed(kDroppedAnonSlackMiB, 0), MiB(anonLimit)),
                  Verdict(static_cast<double>(anonKiB) <= anonLimit));
      };
      if (b.afterEvictionKiB > 0) {
        dropped(Sprintf("after %d later backups (a UID each, one call each for a small namespace's "
                        "Cluster) pushed the snapshot out",
                        static_cast<int>(std::size(kLaterBackups))),
                b.afterEvictionKiB, b.afterEvictionAnonKiB);
      }
      if (k < afterIdle.size()) {
        dropped(Sprintf("%d s after the last call (the idle limit dropped the snapshot%s)",
                        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                             limits.idle + kDropMargin)
                                             .count()),
                        b.afterEvictionKiB > 0 ? "s of the later backups" : ""),
                afterIdle[k].rssKiB, afterIdle[k].anonRssKiB);
      } else {
        table.Add(Sprintf("%s: memory once the idle limit dropped the snapshot", mode),
                  "not measured (--quick)");
      }
    }

    const BackupResult& single = one.backups.front();
    for (const InterleavedResult& i : one.interleaved) {
      const std::string mode =
          Sprintf("%d backups interleaved (%d UIDs, round-robin, %s calls on one fresh process)",
                  i.backups, i.backups, Thousands(i.calls));
      if (i.backups <= static_cast<int>(core::kMaxSnapshotsHeld)) {
        const long long requestLimit = static_cast<long long>(i.backups) * single.requests;
        table.Add(mode + ": requests to the API server",
                  Sprintf("%s (one backup's: %s)", Thousands(i.requests), Thousands(single.requests)),
                  Sprintf("≤ %d × one backup's = %s", i.backups, Thousands(requestLimit)),
                  Verdict(i.requests <= requestLimit));
        const double memoryLimit = static_cast<double>(i.backups) * static_cast<double>(single.peakKiB);
        table.Add(Sprintf("%d backups interleaved: peak memory (VmHWM)", i.backups),
                  Sprintf("%s (one backup's: %s)", MiB(static_cast<double>(i.peakKiB)),
                          MiB(static_cast<double>(single.peakKiB))),
                  Sprintf("≤ %d × one backup's = %s", i.backups, MiB(memoryLimit)),
                  Verdict(static_cast<double>(i.peakKiB) <= memoryLimit));
      } else {
        const long long requestLimit = static_cast<long long>(i.calls) * one.requests;
        table.Add(mode + ": requests to the API server",
                  Sprintf("%s (one backup's: %s)", Thousands(i.requests), Thousands(single.requests)),
                  Sprintf("≤ calls × one cold call = %s", Thousands(requestLimit)),
                  Verdict(i.requests <= requestLimit));
        table.Add(Sprintf("%d backups interleaved: peak memory (VmHWM)", i.backups),
                  MiB(static_cast<double>(i.peakKiB)));
      }
      table.Add(Sprintf("%d backups interleaved: the calls' wall time; replies checked against the "
                        "generator",
                        i.backups),
                Sprintf("%s (one backup's: %s); %d of %d as expected%s", Millis(i.wallMs),
                        Millis(single.wallMs), i.repliesAsExpected, i.calls,
                        i.replyCheck.empty() ? "" : "; " + i.replyCheck),
                "each Cluster's tree", Verdict(i.repliesAsExpected == i.calls));
    }
    if (!one.interleaved.empty() && one.interleaved.size() < 2) {
      table.Add(Sprintf("%d backups interleaved", static_cast<int>(core::kMaxSnapshotsHeld) + 1),
                "not measured (--quick)");
    }
    if (one.churn) {
      const ChurnResult& c = *one.churn;
      const std::string mode = Sprintf(
          "under churn (before every %dth call a VM of a Cluster still to come replaced, %d in all; "
          "a Cluster created halfway and backed up last)",
          kChurnEvery, c.changes);
      table.Add(mode + ": requests to the API server (the changes' writes and the reference calls left out)",
                Sprintf("%s (without churn: %s)", Thousands(c.requests), Thousands(single.requests)));
      table.Add("under churn: the calls' wall time",
                Sprintf("%s, %s× the backup without churn (%s)", Millis(c.wallMs),
                        Fixed(c.wallMs / single.wallMs, 2), Millis(single.wallMs)));
      table.Add("under churn: replies checked (the changed Clusters and the new one against a cold "
                "call's reply at that moment, the others against the generator)",
                Sprintf("%d of %d as expected (%d of the %d checked against a cold call differ)%s",
                        c.asExpected, c.calls, c.differFromFresh, c.checkedAgainstFresh,
                        c.replyCheck.empty() ? "" : "; first: " + c.replyCheck),
                "each Cluster's tree as it is", Verdict(c.asExpected == c.calls));
    }
  }

  if (!o.executeOnly) {
    table.Section("The plugin process");
    table.Add(Sprintf("start-up to the handshake line, plain (median of %d)", o.startupRuns),
              Millis(Median(plainStart)));
    table.Add(Sprintf("start-up to the handshake line, mutual TLS (median of %d)", o.startupRuns),
              Millis(Median(tlsStart)));
    table.Add("idle plugin: resident memory (of it pages of the executable and libraries) / threads",
              Sprintf("%s (%s) / %d", MiB(static_cast<double>(idle->rssKiB)),
                      MiB(static_cast<double>(idle->fileRssKiB)), idle->threads));
    auto startup = [&](const std::vector<StartupCost>& v) {
      return Sprintf("%s CPU, %s minor page faults", Millis(MedianOf(v, [](const StartupCost& c) { return c.cpuMs; })),
                     Thousands(static_cast<long long>(MedianOf(v, [](const StartupCost& c) { return c.minorFaults; }))));
    };
    table.Add(Sprintf("start-up to the handshake line, plain: CPU time (the process's CPU clock) and "
                      "minor page faults (median of %d)",
                      o.startupRuns),
              startup(startCosts.front()));

    if (!o.baseline.empty()) {
      table.Section(Sprintf("Beside the baseline executable %s (alternated runs)", o.baseline));
      if (startCosts.size() > 1) {
        table.Add(Sprintf("start-up to the handshake line, plain (median of %d): today; baseline",
                          o.startupRuns),
                  startup(startCosts[0]) + "; " + startup(startCosts[1]));
      } else {
        table.Add("start-up of the baseline", "failed: " + baselineStartError, "", "missed");
      }
      const TlsResult* t = one.tls ? &*one.tls : nullptr;
      if (t && t->baseline.error.empty() && !t->baseline.first.empty()) {
        auto cpu = [](const std::vector<CallCost>& v) { return MedianOf(v, [](const CallCost& c) { return c.cpuMs; }); };
        auto peak = [](const std::vector<CallCost>& v) { return MedianOf(v, [](const CallCost& c) { return c.peakKiB; }); };
        auto anon = [](const std::vector<CallCost>& v) { return MedianOf(v, [](const CallCost& c) { return c.peakAnonKiB; }); };
        const double todayCpu = cpu(t->today.first), baseCpu = cpu(t->baseline.first);
        table.Add(Sprintf("plugin CPU of a cold Execute over TLS, the first of a fresh process (median "
                          "of %d): today; baseline",
                          static_cast<int>(t->today.first.size())),
                  Sprintf("%s; %s (%s×)", Millis(todayCpu), Millis(baseCpu), Fixed(todayCpu / baseCpu, 2)),
                  "today's ≤ the baseline's", Verdict(todayCpu <= baseCpu));
        table.Add("the same, a later cold listing in the same process: today; baseline",
                  Sprintf("%s; %s", Millis(cpu(t->today.warm)), Millis(cpu(t->baseline.warm))));
        table.Add("peak memory after that Execute (VmHWM); of it RssAnon at the peak (sampled): today; "
                  "baseline",
                  Sprintf("%s, %s; %s, %s", MiB(peak(t->today.first)), MiB(anon(t->today.first)),
                          MiB(peak(t->baseline.first)), MiB(anon(t->baseline.first))));
        auto requests = [](const std::vector<CallCost>& v) { return MedianOf(v, [](const CallCost& c) { return c.requests; }); };
        auto full = [](const std::vector<CallCost>& v) {
          return MedianOf(v, [](const CallCost& c) { return c.tls.handshakes - c.tls.resumed; });
        };
        table.Add("API requests; full TLS handshakes of that Execute: today; baseline",
                  Sprintf("%s, %s; %s, %s", Fixed(requests(t->today.first), 0), Fixed(full(t->today.first), 0),
                          Fixed(requests(t->baseline.first), 0), Fixed(full(t->baseline.first), 0)));
      } else if (t) {
        table.Add("the baseline over TLS", "failed: " + t->baseline.error, "", "missed");
      }
    }

    table.Section("Transport (sample cluster plus one namespace of ConfigMaps)");
    table.Append(transport);
  }

  table.Section("Growth of Execute with the namespace");
  double perObject1 = 0, perObjectLast = 0;
  for (const ScaleResult& s : scales) {
    const double listed = static_cast<double>(std::max(1LL, s.listed));
    const double perObject = s.executeMs * 1000 / listed;
    if (s.factor == 1) perObject1 = perObject;
    perObjectLast = perObject;
    const int runs = s.factor >= 16 ? o.largeScaleRuns : o.executeRuns;
    const std::string scale =
        Sprintf("%dx (%s clusters, %s listed objects, %s requests)", s.factor,
                Thousands(s.clusters), Thousands(s.listed), Thousands(s.requests));
    table.Add(scale + Sprintf(": Execute (median of %d), per listed object", runs),
              Sprintf("%s, %s µs; plugin CPU %s; floor %s (Execute / floor %s)%s",
                      Millis(s.executeMs), Fixed(perObject, 2), Millis(s.cpuMs), Millis(s.floorMs),
                      Fixed(s.executeMs / s.floorMs, 2),
                      s.replyCheck.empty() ? "" : "; reply: " + s.replyCheck));
    const double limitKiB = listed * kMemoryPerObjectKiB + kMemoryBaseMiB * 1024;
    table.Add(Sprintf("%dx: peak memory (VmHWM), per listed object; of it pages of the "
                      "executable and libraries (RssFile after the call)",
                      s.factor),
              Sprintf("%s, %s KiB; %s", MiB(static_cast<double>(s.peakKiB)),
                      Fixed(static_cast<double>(s.peakKiB) / listed, 2),
                      MiB(static_cast<double>(s.fileKiB))),
              Sprintf("≤ %s", MiB(limitKiB)), Verdict(static_cast<double>(s.peakKiB) <= limitKiB));
  }
  if (scales.size() > 1) {
    const double growth = perObjectLast / perObject1;
    table.Add(Sprintf("time per listed object, %dx / 1x", scales.back().factor), Fixed(growth, 2),
              Sprintf("≤ %s (linear)", Fixed(kGrowthTarget, 1)), Verdict(growth <= kGrowthTarget));
  }

  std::cout << "\n";
  table.Print(std::cout);
  std::cout << "\n(" << Fixed(Ms(Clock::now() - started) / 1000, 0) << " s in all"
            << (o.quick ? "; --quick: single runs, not a measurement" : "") << ")\n";
  fs::remove_all(work);
  return 0;
}

}  // namespace
}  // namespace cbp::bench

int main(int argc, char** argv) { return cbp::bench::Main(argc, argv); }
