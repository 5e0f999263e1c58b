/*
 * Implements three gRPC services whose calls last as long as the work behind them: one feeds a
 * broker, one triggers a stop, one streams captured output. Each handler occupies its calling
 * thread until its stream, the server or the forwarder ends. The state lives in the shared broker
 * and forwarder, and the handlers mainly turn their outcomes into gRPC statuses.
 */
#include "plugin/framework/transport/plugin_services.h"

#include <chrono>
#include <thread>

namespace cbp {

grpc::Status BrokerService::StartStream(
    grpc::ServerContext*, grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) {
  if (broker_->Closed()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "broker closed");
  plugin::ConnInfo info;
  while (stream->Read(&info)) {
    if (!broker_->Deliver(std::move(info))) break;
    // The message was moved from, so it is reset to a known state before the next Read fills it.
    info.Clear();
  }
  // Reached both when the host ends the stream and when the broker refuses a message.
  broker_->Close();
  return grpc::Status::OK;
}

grpc::Status ControllerService::Shutdown(grpc::ServerContext* context, const plugin::Empty*,
                                         plugin::Empty*) {
  // Has to precede the wait, since the cancellation awaited below follows from this request.
  requestStop_();
  // The stopping server cancels this call; the bound only guards against a
  // server that never does.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!context->IsCancelled() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Also the answer when the 30 seconds pass without a cancellation.
  return grpc::Status(grpc::StatusCode::CANCELLED, "server stopped");
}

grpc::Status StdioService::StreamStdio(grpc::ServerContext* context,
                                       const google::protobuf::Empty*,
                                       grpc::ServerWriter<plugin::StdioData>* writer) {
  const auto cancelled = [context] { return context->IsCancelled(); };
  const auto send = [writer](StdioChannel channel, const std::string& data) {
    plugin::StdioData message;
    // Every channel other than kStdout is sent as STDERR.
    message.set_channel(channel == StdioChannel::kStdout ? plugin::StdioData::STDOUT
                                                         : plugin::StdioData::STDERR);
    message.set_data(data);
    return writer->Write(message);
  };
  while (true) {
    switch (forwarder_->ForwardOne(cancelled, send)) {
      // Here `continue` applies to the while loop, so only a sent chunk leads to another round;
      // the other outcomes end the call.
      case StdioForwarder::Outcome::kSent: continue;
      case StdioForwarder::Outcome::kCancelled: return grpc::Status::OK;
      case StdioForwarder::Outcome::kStopped:
        return grpc::Status(grpc::StatusCode::CANCELLED, "server stopped");
      case StdioForwarder::Outcome::kSendFailed:
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "sending stdio data failed");
    }
  }
}

}  // namespace cbp
