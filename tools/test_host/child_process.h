// A child process with its standard output and standard error piped to us
// and collected in the background, its exit observed through a process file
// descriptor (so a signal never reaches a recycled process id).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"

namespace cbp::testhost {

// What to execute.
struct SpawnRequest {
  std::string path;               // the executable; not looked up in PATH
  std::vector<std::string> argv;  // the whole argument vector, argv[0] included
  std::vector<std::string> env;   // "NAME=value" entries
};

// What has been collected so far, seen under the collector's lock.
struct ChildOutput {
  const std::string& stdoutText;
  const std::string& stderrText;
  bool stdoutClosed;  // end of data on the stdout pipe
  bool stderrClosed;  // end of data on the stderr pipe
  bool exited;        // the process has been reaped
};

class ChildProcess {
 public:
  // Starts the program with standard input from /dev/null and standard
  // output and error on pipes. Fails (reaping the child) when it cannot be
  // executed, with the system's reason.
  static Result<std::unique_ptr<ChildProcess>> Spawn(const SpawnRequest& request);

  // Kills the process (SIGKILL) if it still runs, reaps it, collects what is
  // left on its pipes for up to a second, and closes every descriptor.
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The process id (it stays reserved until the process is reaped).
  pid_t Pid() const { return pid_; }

  // Sends `sig`; 0 on success, else the errno value (ESRCH once it has exited).
  int Signal(int sig);

  // Waits for the exit: the exit status, 128 + the signal that ended it, or
  // -1 when `timeoutMs` passes first. A negative timeout waits without limit.
  int Wait(int timeoutMs);

  // Whether the process has exited and been reaped.
  bool Exited() const;

  // Waits until `done` holds for the collected output or `timeoutMs` passes;
  // returns the last value of `done`. A negative timeout waits without limit.
  bool WaitUntil(int timeoutMs, const std::function<bool(const ChildOutput&)>& done) const;

  // Everything collected from the stdout and stderr pipes so far.
  std::string StdoutText() const;
  std::string StderrText() const;

 private:
  ChildProcess() = default;
  void Collect();
  void StopCollector();

  pid_t pid_ = -1;
  int pidFd_ = -1, stdoutFd_ = -1, stderrFd_ = -1, wakeFd_ = -1;
  std::thread collector_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string stdout_, stderr_;
  bool stdoutClosed_ = false, stderrClosed_ = false, exited_ = false, stop_ = false;
  int exitStatus_ = -1;
};

}  // namespace cbp::testhost
