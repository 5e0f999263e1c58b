// A stream-multiplexing session over one connected stream socket.
//
// Each stream is handed to its user as one end of a socket pair: what the
// user writes there is sent to the peer as data frames (within the peer's
// window), what the peer sends is written into it, closing it sends FIN, a
// FIN from the peer shows as end of data, an RST closes it. Four threads
// serve a session: the receive loop (reads and dispatches frames), the send
// loop (writes queued frames), the stream pump (moves bytes between the
// socket pairs and the queues) and, when enabled, the keep-alive loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plugin/framework/mux/chunk.h"
#include "plugin/framework/mux/config.h"
#include "plugin/framework/mux/fd_io.h"
#include "plugin/framework/mux/frame.h"
#include "plugin/framework/mux/stream.h"
#include "util/error.h"

namespace cbp::mux {

class Session {
 public:
  // Runs the layer over the connected stream socket `fd`, which it owns from
  // now on (closed even when starting fails).
  static Result<std::shared_ptr<Session>> Start(int fd, Role role, Config config = {},
                                                LogFunc log = nullptr);

  // Waits for the next stream the peer opens, acknowledges it and returns
  // the user's end of its socket pair (SOCK_STREAM, close-on-exec). Fails
  // with the session's end reason once the session has ended.
  Result<int> Accept();

  // Accept that fails with "timed out waiting for connection to be
  // established" when no stream comes within `timeout`.
  Result<int> AcceptFor(std::chrono::milliseconds timeout);

  // Opens a stream, waits for the peer's ACK (the open timeout) and returns
  // the user's end of its socket pair. Fails after the peer's go-away with
  // "remote end is not accepting connections".
  Result<int> Open();

  // Sends a ping and returns the round trip once its answer arrives; fails
  // with "ping timeout" after the ping timeout.
  Result<std::chrono::microseconds> Ping();

  // Tells the peer that this end accepts no new streams; later ones it
  // opens are reset. Streams already open go on.
  void GoAway();

  // Ends the session: every stream's socket pair is closed, the threads are
  // joined and the socket closed. Idempotent; must not be called from the
  // log hook.
  void Close();

  // Whether the session has ended.
  bool IsClosed() const;

  // Waits until the session has ended and returns why ("session shutdown"
  // after Close).
  Error Wait();

  // Closes the session.
  ~Session();

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  // A frame waiting for the send loop.
  struct OutFrame {
    std::array<uint8_t, kHeaderSize> header;
    Chunk payload;
    bool control = false;  // counted in queuedControl_
  };
  // How a session ended, for its log line.
  enum class EndKind { kLocal, kOrderly, kFailure };

  Session(int fd, Role role, Config config, LogFunc log);
  Status Init();

  // --- lifecycle (session.cpp)
  void TerminateLocked(Error cause, EndKind kind, std::optional<uint32_t> goAwayCode = std::nullopt);
  void Terminate(Error cause, EndKind kind, std::optional<uint32_t> goAwayCode = std::nullopt);
  void Log(std::string_view level, std::string_view message,
           std::vector<std::pair<std::string, std::string>> fields = {}) const;
  Result<int> AcceptUntil(std::optional<Clock::time_point> deadline);
  Result<std::chrono::microseconds> PingWithin(std::chrono::milliseconds timeout);
  void KeepAliveLoop();
  bool PeerOwnsId(uint32_t id) const;
  uint32_t WindowDelta() const { return config_.maxStreamWindow - kInitialStreamWindow; }

  // --- sending (session_send.cpp)
  void EnqueueLocked(const FrameHeader& header, Chunk payload = {});
  void EnqueueControlLocked(uint8_t type, uint16_t flags, uint32_t streamId, uint32_t length);
  void SendLoop();
  // Writes `batch` completely, giving up when `wakeFd` (-1: never) becomes
  // readable; `atBoundary` tells whether the socket stopped between frames.
  Status WriteBatch(std::vector<OutFrame>& batch, bool& atBoundary, int wakeFd);

  // --- receiving (session_receive.cpp)
  void ReceiveLoop();
  Status HandleStreamFrameLocked(const FrameHeader& h, Chunk payload);
  void HandlePingLocked(const FrameHeader& h);
  void HandleGoAwayLocked(const FrameHeader& h);

  // --- stream pump (session_pump.cpp)
  void MarkDirtyLocked(Stream& s);
  void PumpLoop();
  bool PumpStream(uint32_t id);
  void WriteInbound(std::unique_lock<std::mutex>& lk, Stream& s, bool& more);
  void ReadOutbound(std::unique_lock<std::mutex>& lk, Stream& s, bool& more);
  void ResetLocally(Stream& s, std::string_view why);
  void TearDownLocked(Stream& s);
  void RunTimers();
  void CloseAllStreamsLocked();

  const int fd_;
  const Role role_;
  const Config config_;
  const LogFunc log_;
  int closeEvent_ = -1;  // readable once the session has ended
  int pumpEvent_ = -1;   // wakes the stream pump
  int epoll_ = -1;       // the pump's set of stream descriptors

  mutable std::mutex mu_;
  std::condition_variable stateCv_;  // Accept, Open, Ping, keep-alive and Wait waiters
  std::condition_variable sendCv_;   // the send loop
  bool closed_ = false;
  std::atomic<bool> closedFlag_{false};
  std::optional<Error> cause_;
  std::optional<FrameHeader> finalFrame_;  // go-away written as the session ends
  std::unordered_map<uint32_t, std::unique_ptr<Stream>> streams_;
  std::deque<uint32_t> acceptQueue_;
  std::deque<OutFrame> sendQueue_;
  std::size_t queuedControl_ = 0;  // control frames in sendQueue_
  std::vector<uint32_t> dirty_;
  bool pumpSignalled_ = false;
  uint32_t nextStreamId_;
  uint32_t nextPingId_ = 1;
  std::map<uint32_t, std::optional<Clock::time_point>> pings_;  // outstanding pings: when answered
  bool localGoAway_ = false;
  bool remoteGoAway_ = false;

  // Pump-only: streams with possible work and half-close deadlines.
  std::vector<uint32_t> active_;
  std::set<std::pair<Clock::time_point, uint32_t>> halfClosedTimers_;
  Chunk spare_;  // pump-only: a read buffer kept for reuse

  std::mutex closeMu_;  // serialises Close
  bool joined_ = false;
  std::thread receiver_, sender_, pump_, keepAlive_;
};

}  // namespace cbp::mux
