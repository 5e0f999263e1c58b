/*
 * Moves output from two pipes to the host's streams, one chunk at a time. Each copy loop reads its
 * pipe and places a chunk in its slot with HandOver, then sleeps until ForwardOne, called by a
 * stream, has sent it and emptied the slot. Slots, flags and the condition variable are shared
 * under mu_. Discard breaks this coupling, so the loops keep draining the pipes without a stream.
 */
#include "plugin/framework/transport/stdio_forwarder.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/system_error.h"

namespace cbp {

StdioForwarder::StdioForwarder(UniqueFd stdoutRead, UniqueFd stderrRead, TransportLogger log)
    : stdoutRead_(std::move(stdoutRead)),
      stderrRead_(std::move(stderrRead)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      log_(std::move(log)) {}

StdioForwarder::~StdioForwarder() { Stop(); }

void StdioForwarder::Start() {
  outLoop_ = std::thread([this] { CopyLoop(stdoutRead_.Get(), StdioChannel::kStdout); });
  errLoop_ = std::thread([this] { CopyLoop(stderrRead_.Get(), StdioChannel::kStderr); });
}

void StdioForwarder::CopyLoop(int fd, StdioChannel channel) {
  char buffer[kStdioReadBuffer];
  std::size_t start = 0, end = 0;
  while (true) {
    if (start == end) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        log_.Warn("error copying stdio data, stopping copy",
                  {{"err", SystemError("poll", "", errno)}});
        return;
      }
      // Checked before the pipe, so a steady flow of data cannot delay stopping.
      if (fds[1].revents != 0) return;
      // An interrupted poll leaves both revents at zero and so lands here to poll again.
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) {
        log_.Debug("stdio EOF, exiting copy loop");
        return;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        log_.Warn("error copying stdio data, stopping copy",
                  {{"err", SystemError("read", "", errno)}});
        return;
      }
      start = 0;
      end = static_cast<std::size_t>(n);
    }
    // A read of 2500 bytes goes out as chunks of 1024, 1024 and 452 bytes. The next read happens
    // only after the last one was handed over.
    const std::size_t take = std::min(kStdioChunk, end - start);
    HandOver(channel, std::string(buffer + start, take));
    start += take;
  }
}

void StdioForwarder::HandOver(StdioChannel channel, std::string chunk) {
  std::unique_lock<std::mutex> lock(mu_);
  if (discarding_) return;
  Slot& slot = SlotOf(channel);
  slot.chunk = std::move(chunk);
  slot.state = SlotState::kReady;
  changed_.notify_all();
  // Waiting for kEmpty rather than for a pickup keeps the order: a chunk whose send failed is
  // offered again before the loop brings newer data.
  changed_.wait(lock, [&] { return discarding_ || slot.state == SlotState::kEmpty; });
  // When discarding began, a stream may still be sending this chunk; it
  // empties the slot when done, and no further chunk is offered.
}

StdioForwarder::Outcome StdioForwarder::ForwardOne(const std::function<bool()>& cancelled,
                                                   const Send& send,
                                                   std::chrono::milliseconds pollInterval) {
  while (true) {
    // Called without mu_ held, so a slow check does not hold up the copy loops.
    if (cancelled()) return Outcome::kCancelled;
    std::unique_lock<std::mutex> lock(mu_);
    if (discarding_) return Outcome::kStopped;
    Slot* first = preferStderr_ ? &err_ : &out_;
    Slot* second = preferStderr_ ? &out_ : &err_;
    Slot* ready = first->state == SlotState::kReady    ? first
                  : second->state == SlotState::kReady ? second
                                                       : nullptr;
    if (ready == nullptr) {
      changed_.wait_for(lock, pollInterval);
      continue;
    }
    // The other pipe goes first next time. With both ready, stdout is sent, then stderr, so
    // neither starves the other.
    preferStderr_ = ready == &out_;
    const StdioChannel channel = ready == &out_ ? StdioChannel::kStdout : StdioChannel::kStderr;
    if (ready->chunk.empty()) {  // nothing to send: the loop may go on
      ready->state = SlotState::kEmpty;
      changed_.notify_all();
      continue;
    }
    // Keeps a second stream from taking the same chunk while the lock is released for the send.
    ready->state = SlotState::kInFlight;
    const std::string chunk = ready->chunk;
    lock.unlock();

    const bool sent = send(channel, chunk);

    lock.lock();
    // Once discarding has begun, a chunk that failed is dropped as well, since its loop no longer
    // waits for it.
    if (sent || discarding_) {
      ready->state = SlotState::kEmpty;
      ready->chunk.clear();
    } else {
      ready->state = SlotState::kReady;
    }
    changed_.notify_all();
    return sent ? Outcome::kSent : Outcome::kSendFailed;
  }
}

void StdioForwarder::Discard() {
  std::lock_guard<std::mutex> lock(mu_);
  discarding_ = true;
  changed_.notify_all();
}

void StdioForwarder::Stop() {
  // Comes first so that a loop waiting in HandOver gets back to its poll and can notice the stop.
  Discard();
  if (stop_) {
    const std::uint64_t one = 1;
    // The eventfd is never read, so it stays readable and this one write ends both loops.
    [[maybe_unused]] const ssize_t n = ::write(stop_.Get(), &one, sizeof one);
  }
  if (outLoop_.joinable()) outLoop_.join();
  if (errLoop_.joinable()) errLoop_.join();
}

}  // namespace cbp
