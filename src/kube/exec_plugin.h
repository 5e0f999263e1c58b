// Runs a credential plugin and reads the credential it prints.
#pragma once

#include "kube/exec_config.h"
#include "kube/exec_credential.h"
#include "util/error.h"

namespace cbp::kube {

// Runs `exec.Command` directly (no shell) with its arguments, the process
// environment plus `exec.Env` and KUBERNETES_EXEC_INFO; standard input is
// empty, standard error is inherited, standard output is the credential.
// Errors name the command and the exit status, never the output.
Result<ExecCredential> RunExecPlugin(const ExecConfig& exec, const ExecClusterInfo& cluster);

}  // namespace cbp::kube
