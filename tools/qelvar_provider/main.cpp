// qelvar-provider: the stand-in Qelvar infrastructure provider as a process.
//   qelvar-provider --existing FILE [--interval-ms N]
// FILE lists the infrastructure that exists (see provisioned_status.h); the
// server is KUBECONFIG's. Runs until SIGTERM or SIGINT.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "kube/client_config.h"
#include "qelvar_provider.h"

namespace {

// Set by the signal handler and watched by provider.Run.
std::atomic<bool> stopping{false};

// Does no more than set the flag, as little else is allowed in a signal handler; main prints the
// summary after Run returns.
void Stop(int) { stopping.store(true); }

// Returns the status so callers can write `return Usage()`; failures after the flags are parsed
// give 1 instead.
int Usage() {
  std::cerr << "usage: qelvar-provider --existing FILE [--interval-ms N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string existingFile;
  long interval = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Without a following argument the test fails, and the flag falls through to Usage.
    if (arg == "--existing" && i + 1 < argc) {
      existingFile = argv[++i];
    } else if (arg == "--interval-ms" && i + 1 < argc) {
      char* end = nullptr;
      interval = std::strtol(argv[++i], &end, 10);
      // "500ms" stops at the 'm' and is refused, as are zero, negative and empty values.
      if (*end != '\0' || interval <= 0) return Usage();
    } else {
      return Usage();
    }
  }
  if (existingFile.empty()) return Usage();
  std::ifstream in(existingFile);
  // The false turns exceptions off, so malformed JSON yields a discarded value instead of
  // throwing.
  const nlohmann::json document = nlohmann::json::parse(in, nullptr, false);
  if (!in && !in.eof()) {
    std::cerr << "qelvar-provider: cannot read " << existingFile << "\n";
    return 1;
  }
  std::string error;
  auto existing = cbp::qelvar::ParseExisting(document, error);
  if (!existing) {
    std::cerr << "qelvar-provider: " << existingFile << ": " << error << "\n";
    return 1;
  }
  cbp::kube::LoadOptions options;
  // getenv returns null for an unset variable, which must not be assigned to a string.
  if (const char* kubeconfig = std::getenv("KUBECONFIG")) options.Kubeconfig = kubeconfig;
  if (const char* home = std::getenv("HOME")) options.Home = home;
  auto config = cbp::kube::LoadClientConfig(options);
  if (!config) {
    std::cerr << "qelvar-provider: " << config.error().Text() << "\n";
    return 1;
  }
  // Until here a signal ends the process at once.
  std::signal(SIGTERM, Stop);
  std::signal(SIGINT, Stop);
  cbp::qelvar::QelvarProvider provider(*config, std::move(*existing));
  provider.Run(std::chrono::milliseconds(interval), stopping);
  std::cerr << "qelvar-provider: " << provider.Patched() << " objects marked provisioned\n";
  return 0;
}
