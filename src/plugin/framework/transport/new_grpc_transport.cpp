// Kept apart from the transport itself so that programs which bring their
// own service factory do not need the plugin-table services linked in.
#include "plugin/framework/grpc_services.h"
#include "plugin/framework/transport/grpc_transport.h"

namespace cbp {

std::shared_ptr<Transport> NewGrpcTransport() {
  return std::make_shared<GrpcTransport>(
      [](const PluginEntry& entry) { return NewGrpcService(entry); });
}

}  // namespace cbp
