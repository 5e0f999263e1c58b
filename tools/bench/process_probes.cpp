/*
 * Measures a process from outside in three ways: counting its system calls with an attached
 * strace, sampling its anonymous memory from /proc, and timing a child from spawn to exit. For the
 * counts, Attach has to succeed before the measured work starts and Detach has to follow it; the
 * summary passes through a file to the parser, and its counts by name are grouped into kinds on
 * request. The memory sampler runs its own thread, which shares an atomic stop flag and peak with
 * the owner.
 */
#include "bench/process_probes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "test_host/launch_options.h"
#include "util/format.h"

namespace cbp::bench {

namespace {
constexpr const char* kStrace = "/usr/bin/strace";
}  // namespace

SyscallCounts::Kind SyscallCounts::KindOf(const std::string& name) {
  static const std::map<std::string, Kind> kinds = {
      {"poll", Kind::kPoll},          {"ppoll", Kind::kPoll},
      {"epoll_wait", Kind::kPoll},    {"epoll_pwait", Kind::kPoll},
      {"epoll_pwait2", Kind::kPoll},  {"select", Kind::kPoll},
      {"pselect6", Kind::kPoll},      {"read", Kind::kRead},
      {"readv", Kind::kRead},         {"pread64", Kind::kRead},
      {"recvfrom", Kind::kRead},      {"recvmsg", Kind::kRead},
      {"recvmmsg", Kind::kRead},      {"write", Kind::kWrite},
      {"writev", Kind::kWrite},       {"pwrite64", Kind::kWrite},
      {"sendto", Kind::kWrite},       {"sendmsg", Kind::kWrite},
      {"sendmmsg", Kind::kWrite},     {"futex", Kind::kFutex},
      {"futex_waitv", Kind::kFutex},  {"mmap", Kind::kMemory},
      {"munmap", Kind::kMemory},      {"mremap", Kind::kMemory},
      {"madvise", Kind::kMemory},     {"mprotect", Kind::kMemory},
      {"brk", Kind::kMemory},         {"clone", Kind::kClone},
      {"clone3", Kind::kClone},
  };
  auto it = kinds.find(name);
  // A name missing from the table, such as openat, counts as other.
  return it == kinds.end() ? Kind::kOther : it->second;
}

const char* SyscallCounts::KindName(Kind kind) {
  switch (kind) {
    case Kind::kPoll: return "poll";
    case Kind::kRead: return "read";
    case Kind::kWrite: return "write";
    case Kind::kFutex: return "futex";
    case Kind::kMemory: return "memory";
    case Kind::kClone: return "clone";
    case Kind::kOther: return "other";
  }
  return "?";
}

long SyscallCounts::Count(Kind kind) const {
  long n = 0;
  for (const auto& [name, calls] : byName) {
    if (KindOf(name) == kind) n += calls;
  }
  return n;
}

Result<SyscallCounts> ParseStraceSummary(const std::string& text) {
  // % time     seconds  usecs/call     calls    errors syscall
  // ------ ----------- ----------- --------- --------- ----------------
  //  52.10    0.001234          12       100         3 futex
  // ------ ----------- ----------- --------- --------- ----------------
  // 100.00    0.002345          15       150         3 total
  // The errors column is empty where there were none. The total is added
  // up from the lines (strace versions differ in the columns of its own).
  SyscallCounts out;
  bool total = false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // A row has six words with errors and five without, but the calls stay fourth and the name
    // last: the futex row above gives 100 and futex. The limit is four because a total line
    // without usecs/call and errors still has that many.
    if (f.size() < 4 || f[0] == "%" || f[0].starts_with("---")) continue;
    const std::string& name = f.back();
    if (name == "total") {
      total = true;
      continue;
    }
    char* end = nullptr;
    const long n = std::strtol(f[3].c_str(), &end, 10);
    // Drops a row whose fourth word is not wholly a number.
    if (end == f[3].c_str() || *end != '\0') continue;
    out.byName[name] += n;
    out.total += n;
  }
  // The total line follows the calls, so without it the summary is empty or cut off, and partial
  // counts are not returned.
  if (!total) return Fail(Errorf("no total in strace's summary: %q", text.substr(0, 400)));
  return out;
}

Result<std::unique_ptr<SyscallCounter>> SyscallCounter::Attach(pid_t pid, const std::string& file) {
  if (access(kStrace, X_OK) != 0) return Fail(Errorf("%s is not there", kStrace));
  std::unique_ptr<SyscallCounter> c(new SyscallCounter);
  c->file_ = file;
  testhost::SpawnRequest request;
  request.path = kStrace;
  request.argv = {kStrace, "-f", "-c", "-p", std::to_string(pid), "-o", file};
  request.env = testhost::CurrentEnvironment();
  auto strace = testhost::ChildProcess::Spawn(request);
  if (!strace) return Fail(strace.error());
  c->strace_ = std::move(*strace);
  // strace says "Process N attached" (with its threads) once it follows them all.
  const bool attached = c->strace_->WaitUntil(10000, [](const testhost::ChildOutput& out) {
    // An early exit also ends the wait, so a refused attach fails at once and not after ten
    // seconds.
    return out.stderrText.find("attached") != std::string::npos || out.exited;
  });
  if (!attached || c->strace_->Exited()) {
    return Fail(Errorf("strace did not attach to %d: %s", static_cast<int>(pid),
                       c->strace_->StderrText()));
  }
  return c;
}

SyscallCounter::~SyscallCounter() = default;

Result<SyscallCounts> SyscallCounter::Detach() {
  strace_->Signal(SIGINT);
  // strace writes the summary as it ends, so the file is read only after this wait. A missing or
  // empty file gives empty text, which the parser refuses for want of a total.
  if (strace_->Wait(10000) < 0) return Fail(Errorf("strace did not end after SIGINT"));
  std::ifstream in(file_);
  std::stringstream text;
  text << in.rdbuf();
  return ParseStraceSummary(text.str());
}

long ReadAnonKiB(pid_t pid) {
  // Read with one system call: the file is small and the sampler is fast.
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (n <= 0) return -1;
  buffer[n] = '\0';
  const char* at = std::strstr(buffer, "RssAnon:");
  // The label is 8 characters long; strtol skips the blanks after it and stops at the unit, so
  // "RssAnon:   1234 kB" gives 1234.
  return at ? std::strtol(at + 8, nullptr, 10) : -1;
}

AnonPeakSampler::AnonPeakSampler(pid_t pid, int periodMs) : pid_(pid), periodMs_(periodMs) {
  Sample();
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(periodMs_));
      Sample();
    }
  });
}

AnonPeakSampler::~AnonPeakSampler() { Stop(); }

void AnonPeakSampler::Sample() {
  const long kib = ReadAnonKiB(pid_);
  // Separate load and store are enough because samples never overlap: one comes before the thread
  // starts, then those on the thread, then one after the join. A failed read gives -1, which
  // cannot change a peak that starts at 0.
  if (kib > peakKiB_.load()) peakKiB_.store(kib);
}

long AnonPeakSampler::Stop() {
  // Only the first call joins the thread; a later one, such as the destructor's after an explicit
  // Stop, just returns the peak.
  if (!stop_.exchange(true)) {
    thread_.join();
    Sample();
  }
  return peakKiB_.load();
}

Result<double> RunQuiet(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& errPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // The pointers lead into argv and env, which outlive the spawn call, and both lists need the
  // closing null. argv must not be empty, as its first element names the program.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(Errorf("cannot start %s: %s", argv[0], std::strerror(rc)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The message shows the raw wait status, so exit code 1 appears as 256. A child ended by a
  // signal fails here too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(Errorf("%s failed (status %d); its errors are in %s", argv[0], status, errPath));
  }
  return ms;
}

}  // namespace cbp::bench
