// Learning which services a gRPC server registered: a server builder option
// that adds no settings, only a builder plugin that reports the service
// names once the server is built.
#pragma once

#include <grpcpp/impl/server_builder_option.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cbp {

// An option that calls `onBuilt` with the names of the registered services
// (in registration order) while the server is built, before it starts.
std::unique_ptr<grpc::ServerBuilderOption> NewServiceListOption(
    std::function<void(std::vector<std::string>)> onBuilt);

}  // namespace cbp
