/*
 * Runs a plugin as a child process and owns it until it is gone. Launch spawns it, waits for the
 * handshake line, builds a connector from the address and certificate in that line and opens the
 * shared client channel; once the process runs, errors go through Failure, which adds its state
 * and stderr. RunToExit is the separate path for runs without a handshake and creates no
 * PluginProcess. The destructor takes things down in a fixed order: reader, client, connector,
 * process, socket file.
 */
#include "test_host/plugin_process.h"

#include "test_host/multiplexed_connector.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace cbp::testhost {
namespace {

// How long the destructor lets a plugin take to stop before killing it.
constexpr int kStopGraceMs = 5000;
// How long to wait for the last output or the exit status once the plugin
// has ended or closed its output.
constexpr int kDrainMs = 1000;

Result<std::optional<Certificate>> ClientCertificateFor(const LaunchOptions& options) {
  // An empty optional is a success: it means no client certificate is wanted, which callers must
  // tell apart from the error case.
  if (!options.mutualTls) return std::optional<Certificate>();
  auto cert = MakeHostClientCertificate();
  if (!cert) return Fail(cert.error());
  return std::optional<Certificate>(std::move(*cert));
}

SpawnRequest SpawnRequestFor(const LaunchOptions& options,
                             const std::optional<Certificate>& clientCert) {
  SpawnRequest request;
  request.path = options.pluginPath;
  request.argv.push_back(options.pluginPath);
  request.argv.insert(request.argv.end(), options.args.begin(), options.args.end());
  request.env = BuildLaunchEnvironment(options, CurrentEnvironment(),
                                       clientCert ? clientCert->certPem : std::string());
  return request;
}

// Removes `path` if it is a socket file (never anything else).
void RemoveSocketFile(const std::string& path) {
  struct stat st;
  // lstat does not follow symbolic links, so a link that points to a socket is left alone too.
  if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    ::unlink(path.c_str());
  }
}

bool BothClosed(const ChildOutput& o) { return o.stdoutClosed && o.stderrClosed; }

}  // namespace

Result<std::unique_ptr<PluginProcess>> PluginProcess::Launch(LaunchOptions options) {
  auto clientCert = ClientCertificateFor(options);
  if (!clientCert) return Fail(clientCert.error());
  auto child = ChildProcess::Spawn(SpawnRequestFor(options, *clientCert));
  if (!child) return Fail(child.error());

  // From here on the object owns the process: a failure below destroys it,
  // which kills and reaps the plugin.
  std::unique_ptr<PluginProcess> process(new PluginProcess());
  // `options` is moved from here, so the certificate and the spawn request had to be made above.
  // Failure reads options_ and child_, so both must be set before ReadHandshake runs.
  process->options_ = std::move(options);
  process->clientCert_ = std::move(*clientCert);
  process->child_ = std::move(*child);
  if (auto s = process->ReadHandshake(process->options_.handshakeTimeoutMs); !s) {
    return Fail(s.error());
  }

  std::optional<ChannelTls> tls;
  const Handshake& h = process->handshake_;
  // An empty certificate field leaves `tls` unset, and a client certificate made earlier then goes
  // unused.
  if (!h.serverCertB64.empty()) {
    auto der = DecodeBase64(h.serverCertB64, kCertificateBase64);
    if (!der) return Fail(process->Failure(Sprintf("server certificate: %s", der.error())));
    auto pem = CertificateDerToPem(*der);
    if (!pem) return Fail(process->Failure(Sprintf("server certificate: %s", pem.error())));
    tls = ChannelTls{*pem, {}, {}};
    if (process->clientCert_) {
      tls->clientCertPem = process->clientCert_->certPem;
      tls->clientKeyPem = process->clientCert_->keyPem;
    }
  }
  // Multiplexing is spoken when this host asked for it and the plugin
  // confirmed it in the handshake line.
  if (h.multiplexed && process->options_.multiplex && MultiplexRequested(*process->options_.multiplex)) {
    auto connector = NewMultiplexedConnector(h.address, std::move(tls));
    if (!connector) return Fail(process->Failure(Sprintf("multiplexed connection: %s", connector.error())));
    process->connector_ = std::move(*connector);
  } else {
    process->connector_ = NewDirectConnector(h.address, std::move(tls));
  }
  process->client_ = std::make_unique<PluginClient>(process->connector_->NewChannel(true));
  // Set last, so that a failed launch goes straight to the kill in the destructor instead of
  // through a Shutdown call and the wait after it.
  process->ready_ = true;
  return process;
}

Status PluginProcess::ReadHandshake(int timeoutMs) {
  auto lineOrEnd = [](const ChildOutput& o) {
    return o.stdoutText.find('\n') != std::string::npos || o.stdoutClosed || o.exited;
  };
  bool ended = child_->WaitUntil(timeoutMs, lineOrEnd);
  // An exit may be seen before the last bytes of its output.
  if (ended && child_->Exited()) child_->WaitUntil(kDrainMs, BothClosed);

  // The text is read afresh, so a line that arrives just as the timeout passes is still accepted.
  std::string out = child_->StdoutText();
  std::size_t newline = out.find('\n');
  if (newline == std::string::npos) {
    if (!ended) {
      return Fail(Failure(Sprintf("no handshake line within %d ms", timeoutMs)));
    }
    // Standard output may be closed while the plugin still runs; Wait then gives -1 and the first
    // message below applies. The second wait collects the stderr that Failure quotes.
    int status = child_->Wait(kDrainMs);
    child_->WaitUntil(kDrainMs, BothClosed);
    if (status < 0) {
      return Fail(Failure("closed its standard output without writing a handshake line"));
    }
    return Fail(Failure(Sprintf("exited with status %d before writing a handshake line", status)));
  }
  // For "abc\nxyz" `newline` is 3: the parser gets "abc", and handshakeEnd_ becomes 4, where
  // StdoutAfterHandshake starts.
  handshakeEnd_ = newline + 1;
  auto parsed = ParseHandshakeLine(std::string_view(out).substr(0, newline));
  if (!parsed) return Fail(Failure(parsed.error().Text()));
  handshake_ = std::move(*parsed);
  return {};
}

Error PluginProcess::Failure(const std::string& what) const {
  // Wait(0) does not block; it fetches the status of a process that has already ended.
  std::string state =
      child_->Exited() ? Sprintf("exit status %d", child_->Wait(0)) : std::string("still running");
  return Errorf("plugin %q (pid %d, %s): %s; its stderr: %q", options_.pluginPath,
                static_cast<long long>(child_->Pid()), state, what, child_->StderrText());
}

PluginProcess::Exited PluginProcess::RunToExit(LaunchOptions options, int timeoutMs) {
  Exited result;
  auto clientCert = ClientCertificateFor(options);
  if (!clientCert) {
    result.exitStatus = 127;
    result.stderrText = clientCert.error().Text();
    return result;
  }
  auto child = ChildProcess::Spawn(SpawnRequestFor(options, *clientCert));
  if (!child) {
    result.exitStatus = 127;
    result.stderrText = child.error().Text();
    return result;
  }
  ChildProcess& process = **child;
  result.exitStatus = process.Wait(timeoutMs);
  // -1 means the time ran out. After SIGKILL the wait has no limit, and the status is normally 128
  // + 9 = 137; timedOut tells this apart from a plugin that was killed by something else.
  if (result.exitStatus == -1) {
    result.timedOut = true;
    process.Signal(SIGKILL);
    result.exitStatus = process.Wait(-1);
  }
  process.WaitUntil(kDrainMs, BothClosed);
  result.stdoutText = process.StdoutText();
  result.stderrText = process.StderrText();
  // A plugin killed after its handshake leaves its socket file behind.
  std::size_t newline = result.stdoutText.find('\n');
  if (result.timedOut && newline != std::string::npos) {
    auto handshake = ParseHandshakeLine(std::string_view(result.stdoutText).substr(0, newline));
    if (handshake) RemoveSocketFile(handshake->address);
  }
  return result;
}

PluginProcess::~PluginProcess() {
  // The reader uses the client's channel, so it goes first.
  stdio_.reset();
  if (ready_ && !child_->Exited()) {
    auto start = std::chrono::steady_clock::now();
    // client_ is null after CloseConnections; the plugin then just gets the grace time to exit by
    // itself.
    if (client_) client_->Shutdown(std::chrono::milliseconds(kStopGraceMs)).IgnoreError();
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
    // Shutdown and this wait share one budget of 5000 ms: if the call took 1200, 3800 remain. The
    // clamp to 0 matters, as a negative timeout would mean no limit.
    if (child_->Wait(std::max<int>(0, kStopGraceMs - static_cast<int>(spent))) == -1) {
      child_->Signal(SIGKILL);
    }
  }
  client_.reset();
  connector_.reset();
  child_.reset();  // kills the process if it still runs, reaps it, closes the pipes
  // Runs last, once the plugin can no longer remove the file itself.
  RemoveLeftoverSocket();
}

void PluginProcess::RemoveLeftoverSocket() const { RemoveSocketFile(handshake_.address); }

std::shared_ptr<grpc::Channel> PluginProcess::Channel(bool withClientCert) {
  return connector_->NewChannel(withClientCert);
}

void PluginProcess::StartStdioReader() {
  if (!stdio_) stdio_ = std::make_unique<StdioReader>(client_->Channel());
}

std::string PluginProcess::StdioText(int channel) const {
  return stdio_ ? stdio_->Text(channel) : std::string();
}

bool PluginProcess::WaitForStdio(int channel, std::string_view needle, int timeoutMs) const {
  // Without a reader this returns false at once instead of waiting.
  return stdio_ && stdio_->WaitFor(channel, needle, timeoutMs);
}

bool PluginProcess::WaitForStderr(std::string_view needle, int timeoutMs) const {
  return child_->WaitUntil(timeoutMs, [&](const ChildOutput& o) {
    return o.stderrText.find(needle) != std::string::npos;
  });
}

std::string PluginProcess::StdoutAfterHandshake() const {
  std::string out = child_->StdoutText();
  // The check keeps substr from throwing when the offset lies past the end; an offset equal to the
  // size gives an empty string.
  return handshakeEnd_ <= out.size() ? out.substr(handshakeEnd_) : std::string();
}

}  // namespace cbp::testhost
