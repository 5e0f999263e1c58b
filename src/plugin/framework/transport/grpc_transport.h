// The transport that serves the plugin table to the host: it checks the
// launch cookie, opens the Unix socket, announces it with the handshake
// line and serves gRPC on it (with mutual TLS when the host hands over a
// client certificate) until the host calls Shutdown.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>

#include <functional>
#include <memory>

#include "plugin/framework/server.h"

namespace cbp {

// Makes the gRPC service of one plugin-table entry.
using ServiceFactory = std::function<std::unique_ptr<grpc::Service>(const PluginEntry&)>;

class GrpcTransport final : public Transport {
 public:
  // A transport that registers `factory(entry)` for every table entry.
  explicit GrpcTransport(ServiceFactory factory) : factory_(std::move(factory)) {}

  // Runs the launch sequence and serves until the host calls Shutdown or
  // serving fails; the socket file is removed before it returns. Ends the
  // process with status 1 when the cookie is wrong, the server certificate
  // cannot be made or the stdio pipes cannot be created. Returns at once,
  // without a handshake line, when the socket cannot be set up. Uses the
  // process's environment and its file descriptors 1 and 2, and leaves
  // SIGINT and SIGTERM blocked in the calling thread. Its first log line
  // names the release. A SIGTERM while serving removes the socket file,
  // then ends the process by that signal.
  void Serve(const HandshakeConfig& handshake, const PluginTable& table,
             const FieldLogger& log) override;

 private:
  ServiceFactory factory_;
};

// The transport of the plugin process, registering each entry's service
// as NewGrpcService makes it.
std::shared_ptr<Transport> NewGrpcTransport();

// A transport registering `factory(entry)` for each entry instead.
std::shared_ptr<Transport> NewGrpcTransportWith(ServiceFactory factory);

}  // namespace cbp
