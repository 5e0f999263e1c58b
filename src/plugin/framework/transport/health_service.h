// The standard health-checking service: the server as a whole (the empty
// name) and "plugin" are SERVING; no other service is known.
#pragma once

#include <memory>

#include "grpc/health/v1/health.grpc.pb.h"

namespace cbp {

class StopSignal;

class HealthService final : public grpc::health::v1::Health::Service {
 public:
  // A service whose Watch streams end when `stop` fires (or the host
  // cancels them).
  explicit HealthService(std::shared_ptr<StopSignal> stop) : stop_(std::move(stop)) {}

  // SERVING for "" and "plugin"; NotFound "unknown service" otherwise.
  grpc::Status Check(grpc::ServerContext* context, const grpc::health::v1::HealthCheckRequest* request,
                     grpc::health::v1::HealthCheckResponse* response) override;

  // For a known name: sends SERVING once, then waits until the call is
  // cancelled, or the server stops (the call then ends as cancelled).
  // NotFound "unknown service" otherwise.
  grpc::Status Watch(grpc::ServerContext* context, const grpc::health::v1::HealthCheckRequest* request,
                     grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>* writer) override;

 private:
  std::shared_ptr<StopSignal> stop_;
};

}  // namespace cbp
