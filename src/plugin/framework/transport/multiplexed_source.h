// Connections carried by a stream multiplexer: the first connection the
// host makes on the socket carries the multiplexing layer, and every stream
// the host opens on it becomes one connection of the gRPC server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "plugin/framework/mux/session.h"
#include "plugin/framework/transport/connection_source.h"
#include "plugin/framework/transport/transport_logger.h"
#include "plugin/framework/transport/unix_listener.h"

namespace cbp {

// The name the multiplexing layer's log lines carry under "@module".
inline constexpr const char* kMuxModule = "mux";

// How long the host has to make the multiplexed connection.
inline constexpr std::chrono::milliseconds kMuxEstablishTimeout{5000};

class MultiplexedSource final : public ConnectionSource {
 public:
  MultiplexedSource(UnixListener& listener, TransportLogger log,
                    std::chrono::milliseconds establishTimeout = kMuxEstablishTimeout,
                    mux::Config config = {});
  ~MultiplexedSource() override;

  // The first call waits (at most the establishment timeout) for the host's
  // connection and starts the layer on it; every call then yields the next
  // stream the host opens. Fails when the connection cannot be established
  // or the multiplexed connection ends: serving then ends too.
  Result<std::optional<UniqueFd>> Accept() override;
  void Close() override;

 private:
  Status Establish();

  UnixListener& listener_;
  TransportLogger log_;
  TransportLogger muxLog_;
  std::chrono::milliseconds establishTimeout_;
  mux::Config config_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::shared_ptr<mux::Session> session_;
};

}  // namespace cbp
