// What the kernel reports about a running process: CPU time, peak and
// current resident memory, threads.
#pragma once

#include <sys/types.h>

#include <optional>

namespace cbp::testhost {

struct ProcessStats {
  double cpuMs = 0;     // user + system time so far (every thread, living or ended)
  long peakRssKiB = 0;  // VmHWM: the largest resident set so far
  long rssKiB = 0;      // VmRSS
  long anonRssKiB = 0;  // RssAnon: the part of VmRSS that is not pages of files
  long fileRssKiB = 0;  // RssFile: pages of the executable and libraries (and other files) mapped in
  int threads = 0;
  long long minorFaults = 0;  // minflt: page faults served without reading a file, so far
};

// Reads /proc/<pid>/stat and /proc/<pid>/status; nullopt when the process
// is gone or the files cannot be read.
std::optional<ProcessStats> ReadProcessStats(pid_t pid);

// The CPU time (user + system) of every thread of process `pid`, living or
// ended, from the kernel's per-process CPU clock: exact to the nanosecond,
// where /proc/<pid>/stat counts in clock ticks (10 ms). nullopt when the
// process is gone.
std::optional<double> ReadProcessCpuMs(pid_t pid);

}  // namespace cbp::testhost
