// Forwarding of the program's redirected standard output and standard
// error: one copy loop per pipe reads chunks and hands each one over to a
// stream of the host, waiting until a stream has sent it. Nothing is
// buffered between a loop and the streams: while no stream is open, each
// loop holds one chunk and the pipe fills up, so writers wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "plugin/framework/transport/transport_logger.h"
#include "util/unique_fd.h"

namespace cbp {

// Which pipe a chunk came from (the values of the wire's channel field).
enum class StdioChannel { kStdout = 1, kStderr = 2 };

// Size of a copy loop's read buffer, and most bytes in one chunk.
inline constexpr std::size_t kStdioReadBuffer = 4096;
inline constexpr std::size_t kStdioChunk = 1024;

class StdioForwarder {
 public:
  // What became of one ForwardOne call.
  enum class Outcome {
    kSent,        // one chunk was sent
    kCancelled,   // the stream was cancelled
    kStopped,     // the forwarder is discarding: the server is stopping
    kSendFailed,  // sending failed; the chunk is offered again
  };
  using Send = std::function<bool(StdioChannel, const std::string&)>;

  // A forwarder reading the pipes' reading ends `stdoutRead` and
  // `stderrRead` (owned) and logging to `log`.
  StdioForwarder(UniqueFd stdoutRead, UniqueFd stderrRead, TransportLogger log);
  ~StdioForwarder();
  StdioForwarder(const StdioForwarder&) = delete;
  StdioForwarder& operator=(const StdioForwarder&) = delete;

  // Starts the two copy loops. A loop ends at the end of its pipe's data
  // (logging "stdio EOF, exiting copy loop") or at a read error (logging
  // "error copying stdio data, stopping copy" with "err").
  void Start();

  // Waits for a chunk from either loop and passes it to `send`; checks
  // `cancelled` at least every `pollInterval` while waiting. A chunk whose
  // send fails goes back to its loop, so it is neither lost nor reordered.
  Outcome ForwardOne(const std::function<bool()>& cancelled, const Send& send,
                     std::chrono::milliseconds pollInterval = std::chrono::milliseconds(100));

  // From now on chunks are dropped instead of waiting for a stream, so that
  // writers never block again; waiting ForwardOne calls return kStopped.
  void Discard();

  // Discards, ends both copy loops (at once, even when some process still
  // holds a writing end) and waits for them. Idempotent.
  void Stop();

 private:
  enum class SlotState { kEmpty, kReady, kInFlight };
  struct Slot {
    SlotState state = SlotState::kEmpty;
    std::string chunk;
  };

  void CopyLoop(int fd, StdioChannel channel);
  // Offers `chunk` and waits until a stream has sent it or discarding began.
  void HandOver(StdioChannel channel, std::string chunk);
  Slot& SlotOf(StdioChannel channel) { return channel == StdioChannel::kStdout ? out_ : err_; }

  UniqueFd stdoutRead_;
  UniqueFd stderrRead_;
  UniqueFd stop_;  // an eventfd: readable once Stop was called
  TransportLogger log_;
  std::mutex mu_;
  std::condition_variable changed_;
  Slot out_;
  Slot err_;
  bool discarding_ = false;
  bool preferStderr_ = false;  // alternates which ready pipe goes first
  std::thread outLoop_;
  std::thread errLoop_;
};

}  // namespace cbp
