/*
 * Runs one serving session from start to finish on the calling thread. RunServing builds the gRPC
 * server, writes the handshake line, redirects the standard streams and starts the accept loop,
 * which feeds connections through a handler and the sink into the server. It then blocks on a
 * ServeOutcome, which another thread ends through the controller service's callback or the accept
 * loop's error callback. After that it takes everything down in an order that leaves no thread
 * waiting on a part already gone.
 */
#include "plugin/framework/transport/serving_session.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "plugin/framework/transport/accept_loop.h"
#include "plugin/framework/transport/broker.h"
#include "plugin/framework/transport/grpc_channel_sink.h"
#include "plugin/framework/transport/handshake_line.h"
#include "plugin/framework/transport/health_service.h"
#include "plugin/framework/transport/interrupt_watcher.h"
#include "plugin/framework/transport/multiplexed_source.h"
#include "plugin/framework/transport/plugin_services.h"
#include "plugin/framework/transport/reflection_service.h"
#include "plugin/framework/transport/service_list_option.h"
#include "plugin/framework/transport/stdio_forwarder.h"
#include "plugin/framework/transport/stdio_redirect.h"
#include "plugin/framework/transport/stop_signal.h"
#include "plugin/framework/transport/tls_connection_handler.h"
#include "util/system_error.h"

namespace cbp {
namespace {

// How serving ended: the host asked to stop, or accepting failed.
class ServeOutcome {
 public:
  void RequestStop() { Finish(std::nullopt); }
  void Fail(const Error& error) { Finish(error); }
  // Waits for the end; the failure, if serving failed.
  std::optional<Error> Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return ended_; });
    return failure_;
  }

 private:
  // The first ending wins. An accept error that arrives after RequestStop is dropped, so a
  // requested stop is not logged as a failure.
  void Finish(std::optional<Error> failure) {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return;
    ended_ = true;
    failure_ = std::move(failure);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  // Kept apart from failure_, since an empty failure_ also describes a requested stop.
  bool ended_ = false;
  std::optional<Error> failure_;
};

// Repeats write until everything is out, because one call may take only a part: if 60 of 100 bytes
// are taken, the next round offers the remaining 40. An interrupted call is repeated with the same
// data.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", "/dev/stdout", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

void RunServing(ServingPlan plan, const PluginTable& table, const ServiceFactory& factory,
                const TransportLogger& log) {
  // Every thread started from here on inherits the blocked signals.
  BlockWatchedSignals();

  ServeOutcome outcome;
  auto stop = std::make_shared<StopSignal>();
  auto index = std::make_shared<ReflectionIndex>();
  auto broker = std::make_shared<Broker>();
  auto forwarder = std::make_shared<StdioForwarder>(std::move(plan.stdoutRead),
                                                    std::move(plan.stderrRead), log);

  // The builder and the server keep only raw pointers to these services, so the vector must
  // outlive the server. It is declared first and therefore destroyed last, on the early return
  // too.
  std::vector<std::unique_ptr<grpc::Service>> services;
  services.push_back(std::make_unique<HealthService>(stop));
  services.push_back(NewReflectionServiceV1(index));
  services.push_back(NewReflectionServiceV1Alpha(index));
  services.push_back(std::make_unique<BrokerService>(broker));
  // The callback only records the request and wakes this thread. Shutting the server down inside
  // the handler would wait for the very call that is running it.
  services.push_back(std::make_unique<ControllerService>([&outcome] { outcome.RequestStop(); }));
  services.push_back(std::make_unique<StdioService>(forwarder));
  for (const auto& [key, entry] : table) {
    // A factory may return null for an entry, which then simply gets no service.
    if (std::unique_ptr<grpc::Service> service = factory(entry)) services.push_back(std::move(service));
  }

  // No listening port: connections come only from the accept loop below.
  grpc::ServerBuilder builder;
  // Both reflection services share this index. It is filled during BuildAndStart, before a
  // connection can reach them.
  builder.SetOption(NewServiceListOption(
      [index](std::vector<std::string> names) { index->SetServices(std::move(names)); }));
  for (const auto& service : services) builder.RegisterService(service.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // Nothing has been started yet at this point, so closing the listener is the only explicit
  // cleanup needed.
  if (!server) {
    log.Error("plugin init error", {{"error", Error::New("the gRPC server could not be started")}});
    plan.listener->Close();
    return;
  }
  broker->Start();
  forwarder->Start();

  const std::string& path = plan.listener->Path();
  log.Debug("plugin address", {{"network", std::string("unix")}, {"address", path}});
  HandshakeLine line;
  line.appVersion = plan.appVersion;
  line.address = path;
  line.serverCertDer = plan.serverCertDer;
  line.multiplexField = plan.multiplexField;
  // Written straight to descriptor 1, past the stdout stream that is redirected below. A failure
  // is logged and serving still goes on.
  if (Status written = WriteAll(1, FormatHandshakeLine(line)); !written) {
    log.Error("failed to write the handshake line", {{"error", written.error()}});
  }

  // A termination request removes the socket file before the process ends.
  InterruptWatcher interrupts;
  UnixListener* listener = plan.listener.get();
  if (Status started = interrupts.Start(log, [listener] { listener->Close(); }); !started) {
    log.Warn("failed to watch for interrupt signals", {{"error", started.error()}});
  }

  std::unique_ptr<StdioRedirect> redirect;
  // On failure redirect stays null and the streams stay where they were; serving continues without
  // them.
  if (auto installed = StdioRedirect::Install(std::move(plan.stdoutWrite), std::move(plan.stderrWrite))) {
    redirect = std::move(*installed);
  } else {
    log.Error("failed to redirect standard output and error", {{"error", installed.error()}});
  }

  GrpcChannelSink sink(server.get());
  std::unique_ptr<ConnectionHandler> handler;
  if (plan.tls) {
    handler = std::make_unique<TlsConnectionHandler>(std::move(plan.tls), sink, log);
  } else {
    handler = std::make_unique<PlainConnectionHandler>(sink);
  }
  // Connections come from the listener, or from the streams of the one
  // multiplexed connection the host makes on it.
  std::unique_ptr<MultiplexedSource> multiplexed;
  ConnectionSource* source = plan.listener.get();
  if (plan.multiplexed) {
    multiplexed = std::make_unique<MultiplexedSource>(*plan.listener, log);
    source = multiplexed.get();
  }
  // The loop holds references to the source and the handler, so it must be joined before either of
  // them goes away.
  AcceptLoop accepting(*source, *handler,
                       [&outcome](const Error& error) { outcome.Fail(error); });
  accepting.Start();

  if (std::optional<Error> failure = outcome.Wait()) log.Error("grpc server", {{"error", *failure}});

  // Stop at once: no new connections, every call cancelled (the Shutdown
  // call included), then release everything in reverse order.
  sink.Close();
  // Wakes the handlers that wait on the stop signal instead of on their call's cancellation.
  stop->Fire();
  // Must come before Restore below, whose flush could otherwise block on a full pipe that no
  // stream empties any more.
  forwarder->Discard();
  // A deadline of now leaves running calls no time to finish, so they are cancelled at once.
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  broker->Close();
  if (multiplexed) multiplexed->Close();
  plan.listener->Close();
  // Joined after its source is closed, which ends the accepting, and before the handler stops, so
  // that no connection is handed to a stopped handler.
  accepting.Join();
  handler->Stop();
  // The copy loops are still running here and drop what they read, so the flush can complete.
  if (redirect) redirect->Restore();
  forwarder->Stop();
  // The watcher's callback uses the raw listener pointer, so it must end before the plan is
  // destroyed.
  interrupts.Stop();
  // Released only now, because the TLS sessions and the sink work with this server.
  server.reset();
}

}  // namespace cbp
