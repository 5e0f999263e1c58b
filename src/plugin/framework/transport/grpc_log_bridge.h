// Keeps the gRPC library's own log messages off the program's redirected
// standard error (where they could wait for a stdio stream that is not
// open): they go to the transport logger instead.
#pragma once

#include "plugin/framework/transport/transport_logger.h"

namespace cbp {

// Routes the gRPC library's log messages to `log` from now on, at the
// matching level, with "location" naming the library's source line. The
// library's own verbosity setting still decides which messages come.
void RouteGrpcLogging(const TransportLogger& log);

}  // namespace cbp
