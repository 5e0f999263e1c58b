// How long the Kubernetes client may wait. A peer that goes silent fails
// the request instead of holding its thread; the caller's cancellation
// (CancellationScope) ends every wait too.
#pragma once

#include <chrono>

namespace cbp::kube {

inline constexpr std::chrono::seconds kConnectTimeout{30};    // per address tried
inline constexpr std::chrono::seconds kHandshakeTimeout{10};  // the whole TLS handshake
inline constexpr std::chrono::seconds kIdleTimeout{30};       // a read or write that moves no byte
// One attempt of one request, from sending it to the end of its answer: an
// answer that trickles a byte at a time ends here, however lively.
inline constexpr std::chrono::minutes kAnswerTimeout{2};

// The waits of one connection (tests shorten them).
struct Timeouts {
  std::chrono::milliseconds connect = kConnectTimeout;
  std::chrono::milliseconds handshake = kHandshakeTimeout;
  std::chrono::milliseconds idle = kIdleTimeout;
  std::chrono::milliseconds answer = kAnswerTimeout;
};

}  // namespace cbp::kube
