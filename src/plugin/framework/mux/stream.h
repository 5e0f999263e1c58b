// The state of one stream inside a session. Every field is guarded by the
// session's lock; the ones marked "pump" are used by the stream pump alone.
#pragma once

#include <cstdint>
#include <deque>

#include "plugin/framework/mux/chunk.h"
#include "plugin/framework/mux/fd_io.h"
#include "plugin/framework/mux/frame.h"

namespace cbp::mux {

struct Stream {
  enum class Phase {
    kSynSent,      // we opened it and wait for the peer's ACK
    kSynReceived,  // the peer opened it; it waits in the accept backlog
    kEstablished,  // acknowledged both ways
  };

  explicit Stream(uint32_t streamId, Phase start) : id(streamId), phase(start) {}

  const uint32_t id;
  Phase phase;

  // Our end of the socket pair (non-blocking); -1 before Accept. Closed
  // only by the pump (or by Close once the pump has stopped).
  int inner = -1;

  uint64_t sendWindow = kInitialStreamWindow;  // bytes the peer lets us send
  uint32_t recvWindow = kInitialStreamWindow;  // bytes the peer may still send us
  uint32_t consumed = 0;                       // delivered into the pair, not yet granted back

  std::deque<Chunk> inbound;  // received bytes waiting for the pair

  bool localFin = false;        // we sent FIN (the local user stopped writing)
  bool remoteFin = false;       // the peer sent FIN
  bool innerWriteShut = false;  // pump: the pair's write side is shut after remoteFin
  bool reset = false;           // the stream is to be torn down
  bool sendRst = false;         // with an RST frame to the peer (a local reset)

  bool dirty = false;       // queued for the pump
  bool registered = false;  // pump: inner is in the epoll set
  bool active = false;      // pump: in the list of streams with possible work
  bool readable = false;    // pump: inner may have bytes to read
  bool writable = false;    // pump: inner may take bytes
  Clock::time_point halfClosedDeadline{};  // pump: set with localFin while !remoteFin
};

}  // namespace cbp::mux
