// A plugin process started and driven exactly as the backup server does it:
// environment of the launch contract, the handshake line on its standard
// output, gRPC (with mutual TLS when the line carries a certificate) on the
// Unix socket the line names, and the controller's Shutdown at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "test_host/certificates.h"
#include "test_host/child_process.h"
#include "test_host/handshake.h"
#include "test_host/launch_options.h"
#include "test_host/plugin_client.h"
#include "test_host/plugin_connector.h"
#include "test_host/status_details.h"
#include "test_host/stdio_reader.h"
#include "util/error.h"

namespace cbp::testhost {

class PluginProcess {
 public:
  // Starts the plugin (standard output and error piped, standard error
  // collected in the background), reads and checks the handshake line.
  // Fails with the reason, the plugin's standard error and its exit status
  // when it exits, closes its output or lets the timeout pass first, or when
  // the line is not a valid handshake; the process is then killed and reaped.
  static Result<std::unique_ptr<PluginProcess>> Launch(LaunchOptions options);

  // How a run without a handshake ended.
  struct Exited {
    int exitStatus = -1;  // exit code, 128 + signal, or 127 when it could not be started
    std::string stdoutText, stderrText;  // all output; the reason when it could not be started
    bool timedOut = false;               // killed after the timeout passed
  };

  // Starts the plugin and returns when it exits or `timeoutMs` passes (it is
  // then killed): for launches where no handshake is expected.
  static Exited RunToExit(LaunchOptions options, int timeoutMs);

  // Shuts the plugin down (Shutdown call) if it still runs, waits, kills it
  // if it has not exited within 5 s; then closes every channel and pipe and
  // removes the socket file if the plugin left it behind.
  ~PluginProcess();

  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  // The parsed handshake line.
  const Handshake& GetHandshake() const { return handshake_; }

  // A new channel (with a connection of its own) to the plugin: TLS trusting
  // only the handshake's certificate, for the name "localhost", when the line
  // carries one; `withClientCert` = false presents no client certificate.
  // A multiplexed handshake is not spoken yet: the channel dials the socket
  // directly all the same.
  std::shared_ptr<grpc::Channel> Channel(bool withClientCert = true);

  // The client of the shared channel the convenience calls below use.
  PluginClient& Client() { return *client_; }

  // Convenience calls on the shared channel (see PluginClient).
  RpcResult<generated::ListPluginsResponse> ListPlugins() { return client_->ListPlugins(); }
  RpcResult<generated::BackupItemActionAppliesToResponse> AppliesTo(const std::string& plugin) {
    return client_->AppliesTo(plugin);
  }
  RpcResult<generated::ExecuteResponse> Execute(const std::string& plugin, std::string item,
                                                std::string backup) {
    return client_->Execute(plugin, std::move(item), std::move(backup));
  }
  RpcResult<grpc::health::v1::HealthCheckResponse> HealthCheck(const std::string& service) {
    return client_->HealthCheck(service);
  }
  RpcResult<std::vector<std::string>> ListServices(ReflectionVersion version) {
    return client_->ListServices(version);
  }
  // OK when the plugin accepted the call or dropped the connection doing so.
  grpc::Status Shutdown() { return client_ ? client_->Shutdown() : grpc::Status(grpc::StatusCode::UNAVAILABLE, "connections closed"); }

  // Drops the host's side of every connection (and, when multiplexed, the
  // one socket connection) without calling Shutdown.
  void CloseConnections() {
    client_.reset();
    connector_.reset();
  }

  // Opens StreamStdio on the shared channel and collects its chunks in the
  // background; a second call does nothing.
  void StartStdioReader();

  // What the stdio stream delivered on `channel` (1 STDOUT, 2 STDERR).
  std::string StdioText(int channel) const;

  // Waits until the stdio text of `channel` contains `needle`, at most `timeoutMs`.
  bool WaitForStdio(int channel, std::string_view needle, int timeoutMs) const;

  // Everything the process wrote on its file descriptor 2 so far.
  std::string StderrText() const { return child_->StderrText(); }

  // Waits until the standard error contains `needle`, at most `timeoutMs`.
  bool WaitForStderr(std::string_view needle, int timeoutMs) const;

  // Whatever the process wrote on file descriptor 1 after the handshake line.
  std::string StdoutAfterHandshake() const;

  // The plugin's process id.
  pid_t Pid() const { return child_->Pid(); }

  // Sends `sig` to the plugin; 0, or the errno value (ESRCH once it has exited).
  int Signal(int sig) { return child_->Signal(sig); }

  // Waits for the exit: the exit status, 128 + signal, or -1 when
  // `timeoutMs` passes first (negative: no limit).
  int Wait(int timeoutMs) { return child_->Wait(timeoutMs); }

 private:
  PluginProcess() = default;
  Status ReadHandshake(int timeoutMs);
  Error Failure(const std::string& what) const;
  void RemoveLeftoverSocket() const;

  LaunchOptions options_;
  std::optional<Certificate> clientCert_;
  std::unique_ptr<ChildProcess> child_;
  Handshake handshake_;
  std::size_t handshakeEnd_ = 0;  // offset of the first byte after the line
  bool ready_ = false;            // the handshake was read and checked
  std::unique_ptr<PluginConnector> connector_;
  std::unique_ptr<PluginClient> client_;
  std::unique_ptr<StdioReader> stdio_;
};

}  // namespace cbp::testhost
