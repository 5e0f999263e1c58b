// The settings from which every API client is built (server, credentials,
// TLS), and their loading from kubeconfig files or the in-cluster service
// account.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kube/credential_cache.h"
#include "kube/exec_config.h"
#include "kube/timeouts.h"
#include "util/error.h"

namespace cbp::kube {

// Every member has an initializer, so that a configuration written with
// designated initializers names only what it sets.
struct ClientConfig {
  std::string Host{};  // "https://host:port", possibly with a path prefix
  std::string TlsServerName{};
  bool Insecure = false;
  std::string CaData{}, CertData{}, KeyData{};  // PEM bytes
  std::string BearerToken{};
  std::string BearerTokenFile{};  // re-read by each new client; BearerToken is the fallback
  std::string Username{}, Password{};
  std::optional<ExecConfig> Exec{};
  std::string ProxyUrl{};
  // How long connections of clients made from this configuration may wait.
  Timeouts Waits{};
  bool DisableCompression = false;
  // Whom every request acts as (impersonation); empty: the identity itself.
  std::string ImpersonateUser{}, ImpersonateUID{};
  std::vector<std::string> ImpersonateGroups{};
  std::map<std::string, std::vector<std::string>> ImpersonateExtra{};
  std::string Namespace{};  // the current context's namespace ("" if unset)
  // Credential plugin results, shared by every client made from this config.
  std::shared_ptr<CredentialCache> Credentials{};
  // A client's first connection outlives it: the process's next client of
  // the same server takes it up (see connection_pool.h). For a process that
  // serves call after call; off, every client connects anew.
  bool KeepConnection = false;
};

// What the loader reads from the process; tests fill it in directly.
struct LoadOptions {
  std::string Kubeconfig;                // value of KUBECONFIG
  std::string Home;                      // value of HOME
  std::string ServiceHost, ServicePort;  // KUBERNETES_SERVICE_HOST / _PORT
  std::string TokenFile = "/var/run/secrets/kubernetes.io/serviceaccount/token";
  std::string RootCaFile = "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt";
  std::string NamespaceFile = "/var/run/secrets/kubernetes.io/serviceaccount/namespace";
  std::string ExplicitPath;  // a --kubeconfig flag: only this file, which must exist
  std::string Context;       // a --context flag; "" means the current context
  // The options of this process: its environment and the standard paths.
  static LoadOptions FromEnvironment();
};

// The text of the empty-configuration error.
inline constexpr const char* kEmptyConfigMessage =
    "invalid configuration: no configuration has been provided, try setting KUBERNETES_MASTER "
    "environment variable";

// The kubeconfig files the loader reads, in precedence order: the explicit
// path alone, else KUBECONFIG's ":"-separated list (empty entries dropped,
// each path once at its first place), else $HOME/.kube/config.
std::vector<std::string> KubeconfigPaths(const LoadOptions& options);

// Loads the configuration: the kubeconfig files (KUBECONFIG's list, else
// $HOME/.kube/config) merged so that the first definition wins, with the
// in-cluster service account as the fallback when they configure nothing.
Result<ClientConfig> LoadClientConfig(const LoadOptions& options = LoadOptions::FromEnvironment());

}  // namespace cbp::kube
