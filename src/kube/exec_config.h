// The settings of a credential plugin: a command run to obtain a token or a
// client certificate for the API server.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace cbp::kube {

// The credential plugin API versions that a plugin may be configured with.
inline constexpr const char* kExecAPIVersionV1 = "client.authentication.k8s.io/v1";
inline constexpr const char* kExecAPIVersionV1Beta1 = "client.authentication.k8s.io/v1beta1";

struct ExecConfig {
  std::string APIVersion;  // one of the versions above
  std::string Command;     // a path (made absolute by the loader) or a name looked up in PATH
  std::vector<std::string> Args;
  std::vector<std::pair<std::string, std::string>> Env;  // added to the process environment
  std::string InstallHint;                               // shown when the command is not found
  bool ProvideClusterInfo = false;
  std::string InteractiveMode;  // "Never", "IfAvailable" or "Always"
  bool operator==(const ExecConfig&) const = default;
};

}  // namespace cbp::kube
