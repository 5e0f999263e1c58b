#include "plugin/framework/transport/health_service.h"

#include "plugin/framework/transport/stop_signal.h"

namespace cbp {
namespace {

using grpc::health::v1::HealthCheckResponse;

// How often a waiting Watch looks whether the host cancelled it.
constexpr std::chrono::milliseconds kCancelPoll{100};

bool Known(const std::string& service) { return service.empty() || service == "plugin"; }

grpc::Status UnknownService() { return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"); }

}  // namespace

grpc::Status HealthService::Check(grpc::ServerContext*,
                                  const grpc::health::v1::HealthCheckRequest* request,
                                  HealthCheckResponse* response) {
  if (!Known(request->service())) return UnknownService();
  response->set_status(HealthCheckResponse::SERVING);
  return grpc::Status::OK;
}

grpc::Status HealthService::Watch(grpc::ServerContext* context,
                                  const grpc::health::v1::HealthCheckRequest* request,
                                  grpc::ServerWriter<HealthCheckResponse>* writer) {
  // An unknown service is watched like a known one: its status,
  // SERVICE_UNKNOWN, is streamed (a later registration could change it).
  HealthCheckResponse response;
  response.set_status(Known(request->service()) ? HealthCheckResponse::SERVING
                                                : HealthCheckResponse::SERVICE_UNKNOWN);
  if (!writer->Write(response)) return grpc::Status::OK;
  // The status never changes while the server runs.
  while (!context->IsCancelled()) {
    if (stop_->WaitFor(kCancelPoll)) return grpc::Status(grpc::StatusCode::CANCELLED, "server stopped");
  }
  return grpc::Status::OK;
}

}  // namespace cbp
