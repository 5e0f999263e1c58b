// The transport's services of the "plugin" package: the connection broker,
// the controller that stops the process, and the stdio stream.
#pragma once

#include <functional>
#include <memory>

#include "plugin/grpc_plugin.grpc.pb.h"
#include "plugin/framework/transport/broker.h"
#include "plugin/framework/transport/stdio_forwarder.h"

namespace cbp {

// "plugin.GRPCBroker": feeds the host's StartStream messages to the broker
// and sends nothing back. When the stream ends the broker is closed; a
// stream opened after that fails with Unavailable "broker closed".
class BrokerService final : public plugin::GRPCBroker::Service {
 public:
  explicit BrokerService(std::shared_ptr<Broker> broker) : broker_(std::move(broker)) {}
  grpc::Status StartStream(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) override;

 private:
  std::shared_ptr<Broker> broker_;
};

// "plugin.GRPCController": Shutdown asks the transport to stop (through
// `requestStop`, which must return at once) and then waits until the server
// cancels the call, so the host sees its connection close instead of a
// reply.
class ControllerService final : public plugin::GRPCController::Service {
 public:
  explicit ControllerService(std::function<void()> requestStop)
      : requestStop_(std::move(requestStop)) {}
  grpc::Status Shutdown(grpc::ServerContext* context, const plugin::Empty* request,
                        plugin::Empty* response) override;

 private:
  std::function<void()> requestStop_;
};

// "plugin.GRPCStdio": StreamStdio sends the forwarder's chunks, STDOUT or
// STDERR, until the host cancels the call or the forwarder stops (which
// ends the call as cancelled).
class StdioService final : public plugin::GRPCStdio::Service {
 public:
  explicit StdioService(std::shared_ptr<StdioForwarder> forwarder)
      : forwarder_(std::move(forwarder)) {}
  grpc::Status StreamStdio(grpc::ServerContext* context, const google::protobuf::Empty* request,
                           grpc::ServerWriter<plugin::StdioData>* writer) override;

 private:
  std::shared_ptr<StdioForwarder> forwarder_;
};

}  // namespace cbp
