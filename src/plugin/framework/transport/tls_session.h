// One TLS connection of the host, seen through: TLS comes off on this side
// and the plaintext travels through a socket pair whose other end is a
// plaintext connection of the gRPC server.
#pragma once

#include <openssl/ssl.h>

#include <chrono>

#include "plugin/framework/transport/connection_handler.h"
#include "plugin/framework/transport/transport_logger.h"
#include "util/unique_fd.h"

namespace cbp {

// Runs the server side of TLS on `conn` with the settings of `ctx`: the
// handshake (given up at `handshakeDeadline`), then a socket pair whose
// other end goes to `sink`, then copying in both directions until either
// side closes. Returns early once `stopFd` becomes readable. A failed
// handshake is logged at debug level with "error"; the connection is
// closed in every case. Writes on a closed connection raise SIGPIPE:
// callers block it in the calling thread.
void RunTlsSession(SSL_CTX* ctx, UniqueFd conn, ChannelSink& sink, int stopFd,
                   std::chrono::steady_clock::time_point handshakeDeadline,
                   const TransportLogger& log);

}  // namespace cbp
