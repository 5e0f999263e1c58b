// One kubeconfig file, decoded: its clusters, users and contexts by name and
// its current context. Relative paths inside are already resolved against
// the file's directory and base64 data fields decoded.
#pragma once

#include <map>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "kube/exec_config.h"
#include "util/error.h"

namespace cbp::kube {

struct KubeconfigCluster {
  std::string Server;
  std::string CertificateAuthority;      // a path
  std::string CertificateAuthorityData;  // PEM bytes
  bool InsecureSkipTlsVerify = false;
  std::string TlsServerName;
  std::string ProxyUrl;
  bool DisableCompression = false;
  bool HasExtensions = false;
  // Whether no setting at all is present (the "empty configuration" case).
  bool Empty() const;
};

struct KubeconfigUser {
  std::string Token, TokenFile;
  std::string ClientCertificate, ClientCertificateData;  // path, PEM bytes
  std::string ClientKey, ClientKeyData;                  // path, PEM bytes
  std::string Username, Password;
  // Impersonation: the user, groups, UID and extra fields to act as.
  std::string As, AsUID;
  std::vector<std::string> AsGroups;
  std::map<std::string, std::vector<std::string>> AsUserExtra;
  std::optional<ExecConfig> Exec;
  std::optional<std::string> AuthProvider;  // name of an auth-provider entry
};

struct KubeconfigContext {
  std::string Cluster, User, Namespace;
};

struct Kubeconfig {
  std::map<std::string, KubeconfigCluster> Clusters;
  std::map<std::string, KubeconfigUser> Users;
  std::map<std::string, KubeconfigContext> Contexts;
  std::string CurrentContext;
};

// Decodes kubeconfig YAML; relative paths resolve against `baseDir`. Errors
// name the offending field and position, never a value.
Result<Kubeconfig> ParseKubeconfig(std::string_view yaml, const std::string& baseDir);

// Reads and decodes the file at `path`.
Result<Kubeconfig> LoadKubeconfigFile(const std::string& path);

// Adds to `into` what it does not define yet: entries by name and the
// current context (the earlier file wins).
void MergeKubeconfig(Kubeconfig& into, const Kubeconfig& from);

}  // namespace cbp::kube
