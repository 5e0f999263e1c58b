// The credential that a credential plugin prints, and the request that it
// is handed in its environment.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kube/exec_config.h"
#include "util/error.h"

namespace cbp::kube {

// What a plugin returned: a bearer token, or a client certificate and key (PEM).
struct ExecCredential {
  std::string Token;
  std::string ClientCertificateData, ClientKeyData;
  // When the credential stops being valid; none: valid for as long as it is kept.
  std::optional<std::chrono::system_clock::time_point> Expiry;
};

// What a plugin is told about the cluster when it asks for cluster information.
struct ExecClusterInfo {
  std::string Server, TlsServerName, CaData, ProxyUrl;
  bool Insecure = false;
  bool DisableCompression = false;
};

// Parses a plugin's standard output. The object must be an ExecCredential of
// `apiVersion` with a token or a certificate and key. Error texts never
// quote the output.
Result<ExecCredential> ParseExecCredential(std::string_view output, std::string_view apiVersion);

// The request handed to the plugin in KUBERNETES_EXEC_INFO (never interactive).
std::string ExecInfoJson(const ExecConfig& exec, const ExecClusterInfo& cluster);

// Parses an RFC 3339 time ("2006-01-02T15:04:05Z", fractions and offsets allowed).
Result<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text);

}  // namespace cbp::kube
