// Takes TLS off every connection, each on a thread of its own, and hands
// the plaintext to the gRPC server.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "plugin/framework/transport/connection_handler.h"
#include "plugin/framework/transport/transport_logger.h"
#include "util/openssl_handles.h"

namespace cbp {

class TlsConnectionHandler final : public ConnectionHandler {
 public:
  // A handler with the TLS settings `ctx` that hands plaintext connections
  // to `sink` (which must outlive it). A handshake not done within
  // `handshakeTimeout` is given up.
  TlsConnectionHandler(SslCtxPtr ctx, ChannelSink& sink, TransportLogger log,
                       std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(120));
  ~TlsConnectionHandler() override;

  void Handle(UniqueFd conn) override;
  void Stop() override;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins the workers whose connection is over. Called with mu_ held.
  void ReapLocked();

  SslCtxPtr ctx_;
  ChannelSink& sink_;
  TransportLogger log_;
  std::chrono::milliseconds handshakeTimeout_;
  UniqueFd stop_;  // an eventfd: readable once Stop was called
  std::mutex mu_;
  std::vector<Worker> workers_;
  bool stopped_ = false;
};

}  // namespace cbp
