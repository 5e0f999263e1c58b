/*
 * Samples a process through two kernel sources, the text files under /proc for a set of figures
 * and the CPU clock for CPU time alone, and answers nullopt when the process cannot be read.
 */
#include "test_host/process_stats.h"

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace cbp::testhost {

std::optional<ProcessStats> ReadProcessStats(pid_t pid) {
  ProcessStats s;
  const std::string dir = "/proc/" + std::to_string(pid);
  {
    std::ifstream in(dir + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The command name may hold spaces and parentheses: fields start after
    // the last ')'. minflt, utime and stime are fields 10, 14 and 15 of the
    // whole line.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Skips the parenthesis and the space after it, so the first token read is field 3 and k
    // matches the numbering of the whole line.
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int k = 3; k <= 15 && fields >> field; ++k) {
      if (k == 10) s.minorFaults = std::stoll(field);
      if (k == 14) utime = std::stoull(field);
      if (k == 15) stime = std::stoull(field);
    }
    // A line that ends before field 15 leaves the stream failed.
    if (!fields) return std::nullopt;
    // The counters are in clock ticks: at 100 ticks a second, 250 ticks give 2500 ms.
    s.cpuMs =
        static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream in(dir + "/status");
  std::string key;
  bool any = false;
  while (in >> key) {
    if (key == "VmHWM:")
      in >> s.peakRssKiB, any = true;
    else if (key == "VmRSS:")
      in >> s.rssKiB;
    else if (key == "RssAnon:")
      in >> s.anonRssKiB;
    else if (key == "RssFile:")
      in >> s.fileRssKiB;
    else if (key == "Threads:")
      in >> s.threads;
    // Drops the unit or unused value, so the next word read is again a key.
    std::string rest;
    std::getline(in, rest);
  }
  // A zombie still has a status file but no memory lines, so it ends here.
  if (!any) return std::nullopt;
  return s;
}

}  // namespace cbp::testhost

namespace cbp::testhost {

std::optional<double> ReadProcessCpuMs(pid_t pid) {
  clockid_t clock;
  if (clock_getcpuclockid(pid, &clock) != 0) return std::nullopt;
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return std::nullopt;
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace cbp::testhost
