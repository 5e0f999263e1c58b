// The serving part of the launch sequence: from building the gRPC server to
// removing the socket file once serving has ended.
#pragma once

#include <memory>
#include <string>

#include "plugin/framework/server.h"
#include "plugin/framework/transport/grpc_transport.h"
#include "plugin/framework/transport/transport_logger.h"
#include "plugin/framework/transport/unix_listener.h"
#include "util/openssl_handles.h"
#include "util/unique_fd.h"

namespace cbp {

// Everything the start-up steps before serving prepared.
struct ServingPlan {
  std::unique_ptr<UnixListener> listener;
  SslCtxPtr tls;               // the mutual TLS settings; null without TLS
  std::string serverCertDer;   // announced in the handshake line with TLS
  UniqueFd stdoutRead, stdoutWrite, stderrRead, stderrWrite;  // the stdio pipes
  int appVersion = 0;          // the negotiated application protocol version
  bool multiplexField = false; // whether the handshake line gets "|true"
  bool multiplexed = false;    // whether connections come through the stream multiplexer
};

// Builds and starts the gRPC server with the transport's services and one
// service per table entry (in the table's order), writes the handshake line
// to file descriptor 1, ignores interrupts, redirects the program's
// standard streams into the pipes and serves connections from the listener
// until the host calls Shutdown or accepting fails ("grpc server" logged).
// Then stops everything it started, closes the listener and returns.
void RunServing(ServingPlan plan, const PluginTable& table, const ServiceFactory& factory,
                const TransportLogger& log);

}  // namespace cbp
