// The gRPC services of the plugin table: one per plugin kind, and the
// plugin lister.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

#include "plugin/framework/server.h"

namespace cbp {

// The service that serves `entry` (its kind's service over its registry,
// or the plugin lister). The caller registers it on a gRPC server and keeps
// it alive as long as that server.
std::unique_ptr<grpc::Service> NewGrpcService(const PluginEntry& entry);

}  // namespace cbp
