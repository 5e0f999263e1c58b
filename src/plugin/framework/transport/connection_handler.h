// What becomes of each connection that a connection source yields: it ends
// up, possibly after TLS is taken off, as a plaintext connection of the gRPC
// server.
#pragma once

#include "util/unique_fd.h"

namespace cbp {

// Takes plaintext connections for the gRPC server.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  // Takes `conn` as a new connection. Returns false, and closes `conn`,
  // once the sink takes no more connections.
  virtual bool Add(UniqueFd conn) = 0;
};

// Handles each connection a source yields.
class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  // Takes `conn` (owned from now on) and sees it through; must not wait for
  // the peer, so that the next connection can be accepted at once.
  virtual void Handle(UniqueFd conn) = 0;
  // Ends every connection still being worked on here and waits for that
  // work to finish. Later Handle calls close their connection.
  virtual void Stop() = 0;
};

// Hands every connection as it is to the sink: the gRPC server speaks
// plaintext HTTP/2 on it directly.
class PlainConnectionHandler final : public ConnectionHandler {
 public:
  explicit PlainConnectionHandler(ChannelSink& sink) : sink_(sink) {}
  void Handle(UniqueFd conn) override { sink_.Add(std::move(conn)); }
  void Stop() override {}

 private:
  ChannelSink& sink_;
};

}  // namespace cbp
