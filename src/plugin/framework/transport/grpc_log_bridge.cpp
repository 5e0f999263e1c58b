/*
 * Sends gRPC's log messages to a transport logger kept in one process-wide slot. RouteGrpcLogging
 * fills the slot before it installs Forward, and calling it again replaces the logger.
 */
#include "plugin/framework/transport/grpc_log_bridge.h"

#include <grpc/support/log.h>

#include <mutex>
#include <optional>

namespace cbp {
namespace {

struct Route {
  std::mutex mu;
  std::optional<TransportLogger> log;
};

// Never destroyed: the library may log while the process exits.
Route& TheRoute() {
  static Route* route = new Route;
  return *route;
}

void Forward(gpr_log_func_args* args) {
  // Copied out under the lock so that the logging itself runs without it.
  std::optional<TransportLogger> log;
  {
    std::lock_guard<std::mutex> lock(TheRoute().mu);
    log = TheRoute().log;
  }
  if (!log) return;
  // The default for every severity other than debug and info.
  TransportLevel level = TransportLevel::kError;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = TransportLevel::kDebug;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = TransportLevel::kInfo;
  const std::string location =
      std::string(args->file ? args->file : "?") + ":" + std::to_string(args->line);
  log->Log(level, args->message ? args->message : "", {{"location", location}});
}

}  // namespace

void RouteGrpcLogging(const TransportLogger& log) {
  {
    std::lock_guard<std::mutex> lock(TheRoute().mu);
    TheRoute().log = log;
  }
  gpr_set_log_function(Forward);
}

}  // namespace cbp
