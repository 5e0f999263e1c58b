/*
 * Receives SIGINT and SIGTERM as readable events on a thread of its own, which ignores the first
 * and ends the process on the second. BlockWatchedSignals should run before other threads start,
 * since they inherit the mask and an unblocked thread could take the signal directly. Start polls
 * a signalfd and an eventfd, and Stop writes to the latter to end the thread.
 */
#include "plugin/framework/transport/interrupt_watcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "plugin/framework/logger.h"
#include "util/system_error.h"

namespace cbp {
namespace {

sigset_t WatchedSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Ends the process by SIGTERM with its default action, from this thread.
[[noreturn]] void EndByTermination() {
  ::signal(SIGTERM, SIG_DFL);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // While blocked in this thread, the raised signal would only stay pending.
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  ::raise(SIGTERM);
  ::_exit(128 + SIGTERM);  // not reached: the default action ends the process
}

}  // namespace

void BlockWatchedSignals() {
  const sigset_t set = WatchedSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

InterruptWatcher::~InterruptWatcher() { Stop(); }

Status InterruptWatcher::Start(TransportLogger log, std::function<void()> onTerminate) {
  const sigset_t set = WatchedSet();
  signals_.Reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_) return Fail(SystemError("signalfd", "", errno));
  stop_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_) return Fail(SystemError("eventfd", "", errno));
  thread_ = std::thread([this, log = std::move(log), onTerminate = std::move(onTerminate)] {
    long long count = 0;
    while (true) {
      pollfd fds[2] = {{signals_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info;
      // The descriptor is non-blocking, so this drains the queued signals and then fails, which
      // leads back to poll.
      while (::read(signals_.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGTERM) {
          log.Info("plugin received terminate signal, removing its socket and exiting");
          if (onTerminate) onTerminate();
          // Must come before the signal ends the process, as its default action runs no exit
          // handlers.
          FlushLogs();
          EndByTermination();
        }
        // Interrupts that arrive while one is pending merge into it, so the count can be lower
        // than the number sent.
        ++count;
        log.Trace("plugin received interrupt signal, ignoring", {{"count", count}});
      }
    }
  });
  return {};
}

void InterruptWatcher::Stop() {
  // Makes Stop harmless before Start, after a failed Start and on a second call.
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_.Get(), &one, sizeof one);
  thread_.join();
}

}  // namespace cbp
