/*
 * Performs the launch sequence of the plugin process and hands the outcome to RunServing. Serve
 * fills one ServingPlan in steps: version, listener, optional TLS, stdio pipes and multiplexing
 * flags. The cookie is checked before any of these is set up, and once the listener exists, a
 * fatal failure in Serve goes through ExitWithFailure.
 */
#include "plugin/framework/transport/grpc_transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "plugin/framework/transport/grpc_log_bridge.h"
#include "plugin/framework/transport/interrupt_watcher.h"
#include "plugin/framework/transport/launch_env.h"
#include "plugin/framework/transport/server_certificate.h"
#include "plugin/framework/transport/serving_session.h"
#include "plugin/framework/transport/tls_context.h"
#include "plugin/framework/transport/unix_listener.h"
#include "util/system_error.h"
#include "util/version.h"

namespace cbp {
namespace {

// Writes `text` to the inherited standard error; failures are ignored.
void WriteStderr(std::string_view text) {
  // A write may take only part of the text, so the loop continues with the rest; one interrupted
  // by a signal is repeated.
  while (!text.empty()) {
    const ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Removes the socket file and ends the process with status 1.
[[noreturn]] void ExitWithFailure(UnixListener& listener) {
  // std::exit does not unwind the stack, so the plan that owns the listener is never destroyed and
  // the close must be explicit.
  listener.Close();
  std::exit(1);
}

// Creates the two stdio pipes (both ends closed on exec) into `plan`.
Status MakeStdioPipes(ServingPlan& plan) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(SystemError("pipe", "", errno));
  // Stored before the second pipe is created, so that the plan already owns these two descriptors
  // if that call fails.
  plan.stdoutRead.Reset(out[0]);
  plan.stdoutWrite.Reset(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return Fail(SystemError("pipe", "", errno));
  plan.stderrRead.Reset(err[0]);
  plan.stderrWrite.Reset(err[1]);
  return {};
}

}  // namespace

void GrpcTransport::Serve(const HandshakeConfig& handshake, const PluginTable& table,
                          const FieldLogger&) {
  if (!CookieMatches(GetEnv(handshake.MagicCookieKey.c_str()), handshake.MagicCookieValue)) {
    WriteStderr(kCookieRefusal);
    std::exit(1);
  }

  // From the socket's creation on, SIGINT and SIGTERM wait for the
  // serving session's watcher, which removes the socket before SIGTERM ends
  // the process.
  BlockWatchedSignals();

  const TransportLogger log(2);
  log.Info(Sprintf("cluster-backup-plugin %s starting", Version()), {{"version", std::string(Version())}});

  std::string report;
  ServingPlan plan;
  // NegotiateVersion also receives report, whose text, if there is any, goes to standard error as
  // it is.
  plan.appVersion = NegotiateVersion(GetEnv(kEnvProtocolVersions), {handshake.ProtocolVersion}, report);
  if (!report.empty()) WriteStderr(report);
  RouteGrpcLogging(log);

  auto listener = CreateUnixListener(SocketDirectory(GetEnv(kEnvSocketDir), GetEnv("TMPDIR")),
                                     GetEnv(kEnvSocketGroup));
  // There is no listener to close yet, so this returns to the caller instead of ending the
  // process.
  if (!listener) {
    log.Error("plugin init error", {{"error", listener.error()}});
    return;
  }
  plan.listener = std::move(*listener);

  // An empty value skips the block and leaves plan.tls and plan.serverCertDer as they were
  // constructed.
  if (const std::string clientCert = GetEnv(kEnvClientCert); !clientCert.empty()) {
    log.Info("configuring server automatic mTLS");
    const std::vector<X509Ptr> pool = ParseCertificatePool(clientCert);
    if (pool.empty()) log.Error("client cert provided but failed to parse", {{"cert", clientCert}});
    Result<ServerCertificate> cert = GenerateServerCertificate(std::chrono::system_clock::now());
    if (!cert) {
      log.Error("failed to generate server certificate", {{"error", cert.error()}});
      ExitWithFailure(*plan.listener);
    }
    Result<SslCtxPtr> tls = NewServerTlsContext(*cert, pool);
    if (!tls) {
      log.Error("failed to parse server certificate", {{"error", tls.error()}});
      ExitWithFailure(*plan.listener);
    }
    plan.tls = std::move(*tls);
    plan.serverCertDer = cert->der;
  }

  if (Status pipes = MakeStdioPipes(plan); !pipes) {
    WriteStderr(Sprintf("Error preparing plugin: %s\n", pipes.error().Text()));
    ExitWithFailure(*plan.listener);
  }

  // One setting gives two separate answers: whether the multiplex field was requested and whether
  // multiplexing is on.
  const std::string multiplex = GetEnv(kEnvMultiplex);
  plan.multiplexField = MultiplexFieldRequested(multiplex);
  plan.multiplexed = MultiplexEnabled(multiplex);

  // The plan is moved, so the listener, the pipes and the TLS context leave this function's hands
  // and must not be used here afterwards.
  RunServing(std::move(plan), table, factory_, log);
}

std::shared_ptr<Transport> NewGrpcTransportWith(ServiceFactory factory) {
  return std::make_shared<GrpcTransport>(std::move(factory));
}

}  // namespace cbp
