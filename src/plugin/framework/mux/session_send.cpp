// The send loop: writes queued frames to the connection in batches, each
// frame within the write timeout, and the final go-away when the session
// ends.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>

#include "plugin/framework/mux/session.h"
#include "util/system_error.h"

namespace cbp::mux {
namespace {

constexpr std::size_t kMaxBatchFrames = 64;
constexpr std::size_t kMaxBatchBytes = 1 << 20;

}  // namespace

void Session::EnqueueLocked(const FrameHeader& header, Chunk payload) {
  sendQueue_.push_back(OutFrame{EncodeHeader(header), std::move(payload)});
  sendCv_.notify_one();
}

void Session::EnqueueControlLocked(uint8_t type, uint16_t flags, uint32_t streamId, uint32_t length) {
  // A peer that provokes answers (pings, resets) without reading them would
  // grow the queue without end.
  if (queuedControl_ >= static_cast<std::size_t>(config_.maxQueuedControlFrames)) {
    if (!closed_) {
      TerminateLocked(Errorf("more than %d control frames wait to be sent: the remote end does not read",
                             config_.maxQueuedControlFrames),
                      EndKind::kFailure);
    }
    return;
  }
  sendQueue_.push_back(OutFrame{EncodeHeader(FrameHeader{kProtocolVersion, type, flags, streamId, length}),
                                Chunk(), true});
  ++queuedControl_;
  sendCv_.notify_one();
}

void Session::SendLoop() {
  std::vector<OutFrame> batch;
  bool atBoundary = true;
  while (true) {
    {
      std::unique_lock lk(mu_);
      sendCv_.wait(lk, [&] { return closed_ || !sendQueue_.empty(); });
      // After the end the frames still queued are dropped.
      if (closed_) break;
      std::size_t bytes = 0;
      while (!sendQueue_.empty() && batch.size() < kMaxBatchFrames && bytes < kMaxBatchBytes) {
        bytes += kHeaderSize + sendQueue_.front().payload.Remaining();
        if (sendQueue_.front().control) --queuedControl_;
        batch.push_back(std::move(sendQueue_.front()));
        sendQueue_.pop_front();
      }
    }
    const Status written = WriteBatch(batch, atBoundary, closeEvent_);
    batch.clear();
    if (!written) {
      Terminate(written.error(), EndKind::kFailure);  // no-op when already ended
      break;
    }
  }
  std::optional<FrameHeader> final;
  {
    std::lock_guard lk(mu_);
    final = finalFrame_;
    sendQueue_.clear();
    queuedControl_ = 0;
  }
  // Best effort: the go-away goes out only when the socket takes it at once
  // and no frame was cut off half-way.
  if (final && atBoundary) {
    const auto bytes = EncodeHeader(*final);
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::shutdown(fd_, SHUT_RDWR);
}

Status Session::WriteBatch(std::vector<OutFrame>& batch, bool& atBoundary, int wakeFd) {
  std::vector<iovec> iov;
  std::vector<std::size_t> frameEnds;  // cumulative byte offset where each frame ends
  iov.reserve(batch.size() * 2);
  frameEnds.reserve(batch.size());
  std::size_t total = 0;
  for (OutFrame& f : batch) {
    iov.push_back({f.header.data(), f.header.size()});
    total += f.header.size();
    if (f.payload.Remaining() > 0) {
      iov.push_back({f.payload.Begin(), f.payload.Remaining()});
      total += f.payload.Remaining();
    }
    frameEnds.push_back(total);
  }
  std::size_t first = 0;    // first iovec not completely written
  std::size_t written = 0;  // bytes written so far
  std::size_t framesDone = 0;
  auto deadline = Clock::now() + config_.writeTimeout;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = &iov[first];
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Fail(SystemError("write to connection", "", errno));
      }
      auto waited = WaitFd(fd_, POLLOUT, wakeFd, deadline);
      if (!waited) return Fail(waited.error());
      if (*waited == WaitResult::kWoken) return Fail(Errorf("session closed"));
      if (*waited == WaitResult::kTimedOut) return Fail(Errorf("connection write timed out"));
      continue;
    }
    written += static_cast<std::size_t>(n);
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0 && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (left > 0) {
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
    const std::size_t before = framesDone;
    while (framesDone < frameEnds.size() && frameEnds[framesDone] <= written) ++framesDone;
    atBoundary = framesDone > 0 && frameEnds[framesDone - 1] == written;
    // Each frame gets the whole timeout from the moment the one before it
    // was out.
    if (framesDone > before) deadline = Clock::now() + config_.writeTimeout;
  }
  return {};
}

}  // namespace cbp::mux
