#include "plugin/framework/transport/interrupt_watcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "util/system_error.h"

namespace cbp {
namespace {

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockInterrupts() {
  const sigset_t set = InterruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

InterruptWatcher::~InterruptWatcher() { Stop(); }

Status InterruptWatcher::Start(TransportLogger log) {
  const sigset_t set = InterruptSet();
  signals_.Reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_) return Fail(SystemError("signalfd", "", errno));
  stop_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_) return Fail(SystemError("eventfd", "", errno));
  thread_ = std::thread([this, log = std::move(log)] {
    long long count = 0;
    while (true) {
      pollfd fds[2] = {{signals_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info;
      while (::read(signals_.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        ++count;
        log.Trace("plugin received interrupt signal, ignoring", {{"count", count}});
      }
    }
  });
  return {};
}

void InterruptWatcher::Stop() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_.Get(), &one, sizeof one);
  thread_.join();
}

}  // namespace cbp
