// Helpers for the multiplexing tests: a raw frame peer, whole-buffer reads
// and writes with deadlines, byte patterns and a log recorder.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/framework/mux/config.h"
#include "plugin/framework/mux/frame.h"
#include "util/unique_fd.h"

namespace cbp::mux::testing {

using namespace std::chrono_literals;

// One frame as the raw peer reads it.
struct RawFrame {
  FrameHeader header;
  std::string payload;
};

// The other end of a session's socket, driven by hand with raw frames.
class RawPeer {
 public:
  // Takes ownership of `fd` (a blocking stream socket).
  explicit RawPeer(int fd) : fd_(fd) {}
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // Writes one frame; a data frame's length is the payload's size unless
  // `header.length` is set differently on purpose.
  bool Send(FrameHeader header, std::string_view payload = {});
  // Shorthands for single frames.
  bool Control(uint8_t type, uint16_t flags, uint32_t streamId, uint32_t length) {
    return Send(FrameHeader{kProtocolVersion, type, flags, streamId, length});
  }
  bool Data(uint32_t streamId, std::string_view payload, uint16_t flags = 0) {
    return Send(FrameHeader{kProtocolVersion, kTypeData, flags, streamId,
                            static_cast<uint32_t>(payload.size())},
                payload);
  }
  // Writes raw bytes.
  bool SendBytes(std::string_view bytes);
  // The next frame, or nothing on end of data, error or `timeout`.
  std::optional<RawFrame> Next(std::chrono::milliseconds timeout = 5s);
  // The next frame that is not a ping (pings with SYN are skipped).
  std::optional<RawFrame> NextNonPing(std::chrono::milliseconds timeout = 5s);
  // Whether the session closed its end within `timeout` (frames before the
  // end are skipped).
  bool SeesEnd(std::chrono::milliseconds timeout = 5s);
  // Whether no frame arrives within `quiet`.
  bool Quiet(std::chrono::milliseconds quiet);
  int fd() const { return fd_; }

 private:
  // Reads exactly `n` bytes before `deadline`; false on end, error or time.
  bool ReadExactly(char* dst, std::size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_;
  bool ended_ = false;
};

// Writes all of `data` to `fd`; false on error.
bool WriteAll(int fd, std::string_view data);

// Reads exactly `n` bytes from `fd` within `timeout`; fewer on end of data.
std::string ReadN(int fd, std::size_t n, std::chrono::milliseconds timeout = 10s);

// Reads `fd` until end of data within `timeout`; nullopt on timeout.
std::optional<std::string> ReadToEnd(int fd, std::chrono::milliseconds timeout = 10s);

// Whether a read of `fd` sees end of data (or an error) within `timeout`
// without any byte coming first.
bool SeesEof(int fd, std::chrono::milliseconds timeout = 5s);

// `n` pseudo-random bytes determined by `seed`.
std::string Pattern(std::size_t n, uint32_t seed);

// Settings for tests: keep-alive off, timeouts that only fire when broken.
Config QuickConfig();

// Collects log lines of a session.
class LogRecorder {
 public:
  // A hook that appends "level: message" for every line.
  LogFunc Func();
  // Whether a line equal to `line` was recorded.
  bool Has(std::string_view line) const;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Number of threads and of open descriptors of this process.
int ThreadCount();
int OpenFdCount();

// Whether the thread count reaches `want` within a short time.
bool ThreadCountSettlesAt(int want);

}  // namespace cbp::mux::testing
