/*
 * Makes connections non-blocking and passes their descriptors to the gRPC server until closed.
 */
#include "plugin/framework/transport/grpc_channel_sink.h"

#include <fcntl.h>
#include <grpcpp/server_posix.h>

namespace cbp {

bool GrpcChannelSink::Add(UniqueFd conn) {
  const int flags = ::fcntl(conn.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(conn.Get(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
  // Held across the hand-over, so Close cannot return while a connection is still being added.
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  grpc::AddInsecureChannelFromFd(server_, conn.Release());
  return true;
}

void GrpcChannelSink::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
}

}  // namespace cbp
