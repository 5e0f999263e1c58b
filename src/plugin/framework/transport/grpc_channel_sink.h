// Hands connections to a running gRPC server, one HTTP/2 connection each.
#pragma once

#include <grpcpp/server.h>

#include <mutex>

#include "plugin/framework/transport/connection_handler.h"

namespace cbp {

class GrpcChannelSink final : public ChannelSink {
 public:
  // A sink for `server`, which must outlive every Add call before Close.
  explicit GrpcChannelSink(grpc::Server* server) : server_(server) {}

  // Makes `conn` non-blocking and gives it to the server, which owns it from
  // then on; after Close, closes it instead.
  bool Add(UniqueFd conn) override;

  // No connection reaches the server once this returns. Call it before the
  // server shuts down.
  void Close();

 private:
  std::mutex mu_;
  grpc::Server* server_;
  bool closed_ = false;
};

}  // namespace cbp
