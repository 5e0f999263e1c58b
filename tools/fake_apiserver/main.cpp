// fake-apiserver: serves the objects of a config file as a Kubernetes API
// server would, until SIGTERM or SIGINT.
//
//   fake-apiserver --config FILE [--port N] [--tls] [--token T]
//                  [--require-client-cert] [--kubeconfig-out PATH]
//                  [--gzip-min-bytes N] [--empty] [--garbage-collector]
//
// Prints "listening URL" on stdout once it accepts connections (and the
// kubeconfig, if asked for, is written). Exit status: 0 after a signal,
// 1 when the server cannot start, 2 on bad usage.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_apiserver/fake_apiserver.h"

namespace {

constexpr const char* kUsage =
    "usage: fake-apiserver --config FILE [--port N] [--tls] [--token T]\n"
    "                      [--require-client-cert] [--kubeconfig-out PATH]\n"
    "                      [--gzip-min-bytes N] [--empty] [--garbage-collector]\n";

struct Args {
  std::string config, token, kubeconfigOut;
  int port = -1;  // -1: the config's (any free port)
  long long gzipMinBytes = -1;  // -1: the server's default
  bool tls = false, requireClientCert = false, help = false;
  bool empty = false;             // serve the config's resources without its objects
  bool garbageCollector = false;  // delete orphans after a grace period
};

int UsageError(const std::string& message) {
  std::fprintf(stderr, "fake-apiserver: %s\n%s", message.c_str(), kUsage);
  return 2;
}

// Parses argv into `args`; returns 0, or the exit status for bad usage.
int ParseArgs(int argc, char** argv, Args& args) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    if (const std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    auto needValue = [&](std::string& out) -> bool {
      if (hasValue) {
        out = value;
        return true;
      }
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      args.help = true;
    } else if (arg == "--empty" || arg == "--garbage-collector") {
      if (hasValue) return UsageError(arg + " takes no value");
      (arg == "--empty" ? args.empty : args.garbageCollector) = true;
    } else if (arg == "--tls" || arg == "--require-client-cert") {
      if (hasValue) return UsageError(arg + " takes no value");
      (arg == "--tls" ? args.tls : args.requireClientCert) = true;
    } else if (arg == "--config") {
      if (!needValue(args.config)) return UsageError("--config needs a file");
    } else if (arg == "--token") {
      if (!needValue(args.token)) return UsageError("--token needs a value");
      if (args.token.empty()) return UsageError("--token cannot be empty");
    } else if (arg == "--kubeconfig-out") {
      if (!needValue(args.kubeconfigOut)) return UsageError("--kubeconfig-out needs a path");
    } else if (arg == "--port") {
      std::string text;
      if (!needValue(text)) return UsageError("--port needs a number");
      char* end = nullptr;
      const long port = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || port < 0 || port > 65535) {
        return UsageError("--port must be a number from 0 to 65535");
      }
      args.port = static_cast<int>(port);
    } else if (arg == "--gzip-min-bytes") {
      std::string text;
      if (!needValue(text)) return UsageError("--gzip-min-bytes needs a number");
      char* end = nullptr;
      const long long bytes = std::strtoll(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || bytes < 0) {
        return UsageError("--gzip-min-bytes must be a number of bytes, 0 or more");
      }
      args.gzipMinBytes = bytes;
    } else {
      return UsageError("unknown argument " + std::string(argv[i]));
    }
  }
  if (args.help) return 0;
  if (args.config.empty()) return UsageError("--config is required");
  if (args.requireClientCert && !args.tls) {
    return UsageError("--require-client-cert needs --tls");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (int rc = ParseArgs(argc, argv, args); rc != 0) return rc;
  if (args.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  // Block the stop signals before any thread starts so every thread
  // inherits the mask and only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto options = cbp::fake::FakeApiServer::LoadConfig(args.config);
  if (!options) {
    std::fprintf(stderr, "fake-apiserver: %s\n", options.error().Text().c_str());
    return 1;
  }
  if (args.port >= 0) options->port = args.port;
  options->tls = options->tls || args.tls;
  options->requireClientCert = options->requireClientCert || args.requireClientCert;
  if (!args.token.empty()) options->bearerToken = args.token;
  if (args.gzipMinBytes >= 0) options->gzipMinBytes = static_cast<std::size_t>(args.gzipMinBytes);
  if (args.empty) options->objectFiles.clear();
  options->garbageCollector = args.garbageCollector;

  auto server = cbp::fake::FakeApiServer::Start(std::move(*options));
  if (!server) {
    std::fprintf(stderr, "fake-apiserver: %s\n", server.error().Text().c_str());
    return 1;
  }
  if (!args.kubeconfigOut.empty()) {
    if (auto ok = (*server)->WriteKubeconfig(args.kubeconfigOut); !ok) {
      std::fprintf(stderr, "fake-apiserver: %s\n", ok.error().Text().c_str());
      return 1;
    }
  }
  std::printf("listening %s\n", (*server)->URL().c_str());
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  (*server)->Stop();
  return 0;
}
