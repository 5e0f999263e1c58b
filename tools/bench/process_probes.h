// Probes the bench puts on a process around one call: the system calls it
// makes (counted by strace, attached for the call and detached after) and
// the peak of its anonymous memory (sampled from /proc while the call runs).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <thread>

#include "test_host/child_process.h"
#include "util/error.h"

namespace cbp::bench {

// System calls by name, as strace's summary counts them.
struct SyscallCounts {
  std::map<std::string, long> byName;
  long total = 0;

  // The kinds the bench reports; every call falls in exactly one.
  enum class Kind { kPoll, kRead, kWrite, kFutex, kMemory, kClone, kOther };
  static Kind KindOf(const std::string& name);
  static const char* KindName(Kind kind);
  long Count(Kind kind) const;
};

// Parses the table `strace -c` writes (calls per system call, a total line).
Result<SyscallCounts> ParseStraceSummary(const std::string& text);

// strace attached to a running process and all its threads, counting.
class SyscallCounter {
 public:
  // Attaches (`strace -f -c -p PID -o FILE`) and returns once strace says
  // that it has; `file` receives the summary.
  static Result<std::unique_ptr<SyscallCounter>> Attach(pid_t pid, const std::string& file);
  ~SyscallCounter();

  // Detaches (SIGINT to strace, which then writes its summary) and reads
  // the counts.
  Result<SyscallCounts> Detach();

 private:
  SyscallCounter() = default;
  std::unique_ptr<testhost::ChildProcess> strace_;
  std::string file_;
};

// The largest RssAnon of a process, read from /proc/<pid>/status every
// `periodMs` between construction and Stop: a sample, which may miss a
// peak shorter than the period.
class AnonPeakSampler {
 public:
  AnonPeakSampler(pid_t pid, int periodMs = 2);
  ~AnonPeakSampler();
  // Stops sampling; the largest value seen, in KiB (one last sample included).
  long Stop();

 private:
  void Sample();
  pid_t pid_;
  int periodMs_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peakKiB_{0};
  std::thread thread_;
};

// RssAnon of `pid` in KiB, or -1.
long ReadAnonKiB(pid_t pid);

// Runs `argv` (looked up in PATH) with environment `env`, standard output
// on /dev/null and standard error in `errPath`; its wall time in
// milliseconds, or the failure.
Result<double> RunQuiet(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& errPath);

}  // namespace cbp::bench
