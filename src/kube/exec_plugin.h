// Runs a credential plugin and reads the credential it prints.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "kube/exec_config.h"
#include "kube/exec_credential.h"
#include "util/error.h"

namespace cbp::kube {

// How long a credential plugin may run before it is killed.
inline constexpr std::chrono::milliseconds kExecPluginTimeout = std::chrono::seconds(60);
// The most a credential plugin may print on its standard output.
inline constexpr std::size_t kMaxExecOutput = 1 << 20;
// The most of a credential plugin's standard error that is kept (the rest
// is read and dropped).
inline constexpr std::size_t kMaxExecStderr = 16 << 10;

// Limits of one run.
struct ExecRunLimits {
  std::chrono::milliseconds timeout = kExecPluginTimeout;
  std::size_t maxOutput = kMaxExecOutput;
  std::size_t maxStderr = kMaxExecStderr;
};

// Receives what a plugin wrote on its standard error (at most
// kMaxExecStderr bytes), with its command: the plugin logs it at debug
// level. Without a receiver it is dropped; it never reaches this process's
// own standard error, which the host reads as log lines.
using ExecStderrReceiver = std::function<void(const std::string& command, const std::string& text)>;
void SetExecStderrReceiver(ExecStderrReceiver receiver);

// Runs `exec.Command` directly (no shell) with its arguments, the process
// environment plus `exec.Env` and KUBERNETES_EXEC_INFO, in a process group
// of its own; standard input is empty, standard output is the credential,
// standard error goes to the receiver. A run that outlives
// `limits.timeout`, prints more than `limits.maxOutput` or whose caller
// gives up (CancellationScope) is killed with its group. Errors name the
// command and the exit status, never the output.
Result<ExecCredential> RunExecPluginWithin(const ExecConfig& exec, const ExecClusterInfo& cluster,
                                           const ExecRunLimits& limits);

// RunExecPluginWithin with the default limits.
Result<ExecCredential> RunExecPlugin(const ExecConfig& exec, const ExecClusterInfo& cluster);

}  // namespace cbp::kube
