/*
 * Starts a child process with its output on pipes, and collects that output and the exit status on
 * a background thread. Spawn returns only after the exec has succeeded or failed, then starts the
 * collector, which polls both pipes, a process descriptor and a wake-up eventfd. The collector
 * writes the output and state flags under mu_ and signals changed_; the waiting and reading
 * methods look only at that state. The destructor kills the child if needed, allows the pipes a
 * short time to close, and joins the thread before closing descriptors.
 */
#include "test_host/child_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace cbp::testhost {
namespace {

// Process file descriptors, called directly: the C library's declarations
// of these lack C linkage for C++ in the version we build with.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// Addressing the process through its descriptor means a signal cannot reach an unrelated process
// that was given the same pid later.
int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Setting the descriptor to -1 makes a second call harmless, which closeAll in Spawn relies on
// after some ends have already been closed.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Exit status as a shell reports it: the code, or 128 + the signal.
int DecodeWaitStatus(int status) {
  // A child killed by SIGKILL, signal 9, gives 137.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The result borrows the characters of strings, which must outlive it unchanged. The closing null
// pointer is what execve needs to find the end.
std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void ExecChild(const char* path, char* const* argv, char* const* envp, int stdinFd,
                            int stdoutFd, int stderrFd, int execErrorFd) {
  // dup2 leaves close-on-exec off on the copies, so descriptors 0 to 2 survive the exec although
  // their originals do not.
  if (::dup2(stdinFd, 0) < 0 || ::dup2(stdoutFd, 1) < 0 || ::dup2(stderrFd, 2) < 0) {
    int e = errno;
    (void)!::write(execErrorFd, &e, sizeof e);
    ::_exit(127);
  }
  // The signal mask is inherited through fork and exec; without the reset, signals blocked in the
  // calling thread would stay blocked in the new program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Descriptors this process opened without close-on-exec must not leak
  // into the plugin (they would keep its pipes and sockets alive).
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(path, argv, envp);
  // Reached only when execve fails, since a successful call does not return. The parent reads this
  // errno from the pipe.
  int e = errno;
  (void)!::write(execErrorFd, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const SpawnRequest& request) {
  const std::vector<std::string> defaultArgv = {request.path};
  // Both arrays are built before the fork because the child must not allocate memory. defaultArgv
  // is a named local so that the pointers into it stay valid.
  std::vector<char*> argv = CStrings(request.argv.empty() ? defaultArgv : request.argv);
  std::vector<char*> envp = CStrings(request.env);

  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, execPipe[2] = {-1, -1};
  int devNull = -1;
  auto closeAll = [&] {
    for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1], &execPipe[0], &execPipe[1],
                    &devNull}) {
      CloseFd(*fd);
    }
  };
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 ||
      ::pipe2(execPipe, O_CLOEXEC) != 0) {
    // errno is saved first because the close calls may overwrite it.
    int e = errno;
    closeAll();
    return Fail(Errorf("starting %q: creating pipes: %s", request.path, std::strerror(e)));
  }
  devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) {
    int e = errno;
    closeAll();
    return Fail(Errorf("starting %q: opening /dev/null: %s", request.path, std::strerror(e)));
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    closeAll();
    return Fail(Errorf("starting %q: fork: %s", request.path, std::strerror(e)));
  }
  if (pid == 0) {
    ExecChild(request.path.c_str(), argv.data(), envp.data(), devNull, outPipe[1], errPipe[1],
              execPipe[1]);
  }

  // The parent has to drop its write ends: while it held them, the read below would never see the
  // end of the exec-error pipe, nor the collector the end of the output.
  CloseFd(outPipe[1]);
  CloseFd(errPipe[1]);
  CloseFd(execPipe[1]);
  CloseFd(devNull);

  // The exec-error pipe closes on a successful exec; otherwise it carries errno.
  int execErrno = 0;
  ssize_t n;
  do {
    n = ::read(execPipe[0], &execErrno, sizeof execErrno);
  } while (n < 0 && errno == EINTR);
  CloseFd(execPipe[0]);
  // Zero bytes mean the exec closed the pipe, so the program is running. A full int means failure,
  // and the child is reaped here so that it does not remain a zombie.
  if (n == sizeof execErrno) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    closeAll();
    return Fail(Errorf("starting %q: %s", request.path, std::strerror(execErrno)));
  }

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->stdoutFd_ = outPipe[0];
  child->stderrFd_ = errPipe[0];
  child->pidFd_ = PidfdOpen(pid);
  child->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (child->pidFd_ < 0 || child->wakeFd_ < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The child is already reaped, so a pid_ of -1 makes the destructor skip the kill and the wait
    // and only close descriptors.
    child->pid_ = -1;
    child->exited_ = true;
    return Fail(Errorf("starting %q: watching the process: %s", request.path, std::strerror(e)));
  }
  // The thread starts last because it reads the descriptors without a lock. The raw pointer stays
  // valid since the destructor joins the thread.
  child->collector_ = std::thread([c = child.get()] { c->Collect(); });
  return child;
}

void ChildProcess::Collect() {
  char buf[65536];
  pollfd fds[4] = {
      {stdoutFd_, POLLIN, 0}, {stderrFd_, POLLIN, 0}, {pidFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (stop_ || (stdoutClosed_ && stderrClosed_ && exited_)) return;
      // poll skips negative descriptors. A closed pipe or the descriptor of an exited process
      // stays ready for good, so leaving it in would turn the loop into a busy spin.
      if (stdoutClosed_) fds[0].fd = -1;
      if (stderrClosed_) fds[1].fd = -1;
      if (exited_) fds[2].fd = -1;
    }
    if (::poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      // Without poll the output is lost, but the exit must still be seen.
      {
        std::lock_guard lock(mu_);
        stdoutClosed_ = stderrClosed_ = true;
        changed_.notify_all();
      }
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(pid_, &status, 0);
      } while (r < 0 && errno == EINTR);
      std::lock_guard lock(mu_);
      exited_ = true;
      exitStatus_ = r == pid_ ? DecodeWaitStatus(status) : -1;
      changed_.notify_all();
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // Reading happens outside the lock so that other threads are not held up. A hang-up also
      // lands here: remaining data comes first, then a read of 0 marks the stream closed.
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::lock_guard lock(mu_);
      if (n > 0) {
        (i == 0 ? stdout_ : stderr_).append(buf, static_cast<std::size_t>(n));
      } else {
        (i == 0 ? stdoutClosed_ : stderrClosed_) = true;
      }
      changed_.notify_all();
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      // ECHILD means the child was reaped elsewhere; it is recorded as exited with the unknown
      // status -1, so that waiters still wake.
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        std::lock_guard lock(mu_);
        exited_ = true;
        exitStatus_ = r == pid_ ? DecodeWaitStatus(status) : -1;
        changed_.notify_all();
      }
    }
  }
}

int ChildProcess::Signal(int sig) {
  {
    std::lock_guard lock(mu_);
    if (exited_) return ESRCH;
  }
  // The process may exit after the lock is released, but the descriptor still refers to it, so the
  // call then fails instead of hitting another process.
  return PidfdSendSignal(pidFd_, sig) == 0 ? 0 : errno;
}

// A negative timeout waits without limit. A result of -1 can mean a timeout or an unknown exit
// status; Exited tells them apart.
int ChildProcess::Wait(int timeoutMs) {
  std::unique_lock lock(mu_);
  auto exited = [&] { return exited_; };
  if (timeoutMs < 0) {
    changed_.wait(lock, exited);
  } else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), exited)) {
    return -1;
  }
  return exitStatus_;
}

bool ChildProcess::Exited() const {
  std::lock_guard lock(mu_);
  return exited_;
}

bool ChildProcess::WaitUntil(int timeoutMs,
                             const std::function<bool(const ChildOutput&)>& done) const {
  std::unique_lock lock(mu_);
  auto check = [&] {
    // done runs with mu_ held, so it should judge only the ChildOutput it gets and not call
    // methods such as StdoutText, which take mu_ themselves.
    return done(ChildOutput{stdout_, stderr_, stdoutClosed_, stderrClosed_, exited_});
  };
  if (timeoutMs < 0) {
    changed_.wait(lock, check);
    return true;
  }
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), check);
}

std::string ChildProcess::StdoutText() const {
  std::lock_guard lock(mu_);
  return stdout_;
}

std::string ChildProcess::StderrText() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

void ChildProcess::StopCollector() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  // The collector polls without a timeout, so setting stop_ alone might go unnoticed. The flag is
  // set before the write so that the woken thread finds it.
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  if (collector_.joinable()) collector_.join();
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    if (!Exited()) {
      Signal(SIGKILL);
      Wait(-1);
    }
    // A grandchild may hold the pipes open; do not wait for it for long.
    WaitUntil(1000, [](const ChildOutput& o) { return o.stdoutClosed && o.stderrClosed; });
    StopCollector();
  }
  // Closed only after the join, as the collector would otherwise poll descriptor numbers that
  // might already be reused.
  CloseFd(stdoutFd_);
  CloseFd(stderrFd_);
  CloseFd(pidFd_);
  CloseFd(wakeFd_);
}

}  // namespace cbp::testhost
