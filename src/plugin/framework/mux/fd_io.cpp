/*
 * Wraps fcntl, poll and eventfd for the session's threads, repeating polls, reads and writes that
 * a signal interrupts. WaitFd takes an absolute deadline and works out the poll timeout anew on
 * each pass, so repeats do not lengthen the wait.
 */
#include "plugin/framework/mux/fd_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "util/system_error.h"

namespace cbp::mux {

Status SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return Fail(SystemError("get descriptor flags", "", errno));
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return Fail(SystemError("set non-blocking mode", "", errno));
  }
  return {};
}

int MillisUntil(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // With 0.3 ms left this gives 1; truncating to 0 would make callers spin until the deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

Result<WaitResult> WaitFd(int fd, short events, int wakeFd, std::optional<Clock::time_point> deadline) {
  while (true) {
    // poll ignores a negative descriptor and leaves its revents at 0, so a wakeFd of -1 needs no
    // separate case.
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    const int timeout = deadline ? MillisUntil(*deadline) : -1;
    const int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("poll", "", errno));
    }
    // Tested first, so a wake-up wins when both descriptors are ready.
    if (fds[1].revents != 0) return WaitResult::kWoken;
    if (fds[0].revents != 0) return WaitResult::kReady;
    if (deadline && Clock::now() >= *deadline) return WaitResult::kTimedOut;
  }
}

void SignalEvent(int eventFd) {
  const uint64_t one = 1;
  // A full counter (never reached in practice) is already readable.
  while (::write(eventFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void DrainEvent(int eventFd) {
  uint64_t value = 0;
  while (::read(eventFd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

}  // namespace cbp::mux
