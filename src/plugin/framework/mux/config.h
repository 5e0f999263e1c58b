// Role, settings and log hook of a multiplexed session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace cbp::mux {

// Which end of the connection this session is: the server opens even
// stream ids from 2, the client odd ids from 1.
enum class Role { kServer, kClient };

// Settings of one session; the defaults are the layer's standard values,
// tests shrink the durations.
struct Config {
  int acceptBacklog = 256;                       // peer-opened streams waiting for Accept; more are reset
  int maxStreams = 1024;                         // streams open at once; more the peer opens are reset
  int maxQueuedControlFrames = 4096;             // control frames waiting to be sent; more end the session
  uint32_t maxStreamWindow = 262144;             // receive window per stream; at least 262144
  std::chrono::milliseconds keepAliveInterval{30000};  // time between keep-alive pings
  std::chrono::milliseconds pingTimeout{10000};        // a ping's answer must come within this
  std::chrono::milliseconds writeTimeout{10000};       // a frame's write must complete within this
  std::chrono::milliseconds openTimeout{75000};        // Open waits this long for the peer's ACK
  std::chrono::milliseconds halfClosedTimeout{300000};  // after our FIN, the peer's FIN must come within this
  bool enableKeepAlive = true;                   // whether keep-alive pings are sent
};

// Receives the session's log lines: level ("debug" or "error"), a short
// plain message and key/value fields. Called from the session's threads,
// possibly while it holds its lock: it must not call back into the session.
using LogFunc = std::function<void(std::string_view level, std::string_view message,
                                   const std::vector<std::pair<std::string, std::string>>& fields)>;

// Checks that `config` can run a session: a backlog of at least 0, a window
// of at least the initial 262144 bytes and positive durations.
Status ValidateConfig(const Config& config);

}  // namespace cbp::mux
