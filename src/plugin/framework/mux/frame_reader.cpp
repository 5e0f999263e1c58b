/*
 * Delivers exact byte counts from a non-blocking socket. ReadFull first uses up the buffered bytes
 * between start_ and end_, then refills through Fill or reads straight into the destination; both
 * ways end in ReadSome, which waits while the socket is empty. The indices have no lock, so only
 * one thread may read at a time.
 */
#include "plugin/framework/mux/frame_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "plugin/framework/mux/fd_io.h"
#include "util/system_error.h"

namespace cbp::mux {

FrameReader::FrameReader(int fd, int wakeFd)
    : fd_(fd), wakeFd_(wakeFd), buf_(std::make_unique_for_overwrite<uint8_t[]>(kBufferSize)) {}

Result<std::size_t> FrameReader::ReadSome(uint8_t* dst, std::size_t n) {
  while (true) {
    const ssize_t got = ::read(fd_, dst, n);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) {
      atEnd_ = true;
      return Fail(Errorf("connection closed by remote end"));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(SystemError("read from connection", "", errno));
    }
    // The wake-up is looked at only when the socket has no data; bytes already there are still
    // returned.
    auto waited = WaitFd(fd_, POLLIN, wakeFd_, std::nullopt);
    if (!waited) return Fail(waited.error());
    if (*waited == WaitResult::kWoken) return Fail(Errorf("session closed"));
  }
}

Status FrameReader::Fill() {
  if (start_ == end_) start_ = end_ = 0;
  auto got = ReadSome(buf_.get() + end_, kBufferSize - end_);
  if (!got) return Fail(got.error());
  end_ += *got;
  return {};
}

// A failure part-way leaves those bytes consumed, so the call cannot simply be repeated.
Status FrameReader::ReadFull(uint8_t* dst, std::size_t n) {
  while (n > 0) {
    if (start_ < end_) {
      const std::size_t take = std::min(n, end_ - start_);
      std::memcpy(dst, buf_.get() + start_, take);
      start_ += take;
      dst += take;
      n -= take;
      continue;
    }
    start_ = end_ = 0;
    // Asks for no more than n, so the next frame's bytes stay in the socket.
    if (n >= kBufferSize / 2) {
      // Large remainder: skip the extra copy through the buffer.
      auto got = ReadSome(dst, n);
      if (!got) return Fail(got.error());
      dst += *got;
      n -= *got;
    } else if (auto filled = Fill(); !filled) {
      return filled;
    }
  }
  return {};
}

}  // namespace cbp::mux
