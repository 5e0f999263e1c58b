/*
 * Builds one ClientConfig from kubeconfig files or, when they configure nothing, from a pod's
 * service account. LoadClientConfig merges the files, resolves the context to a user and a
 * cluster, and passes both to validators that share cfg and errs. They collect problems instead of
 * stopping at the first, and fill in the certificate, key and CA bytes as they go. The remaining
 * settings are copied only once errs is known to be empty. The fallback to the service account
 * also depends on what errs holds, so the messages steer control.
 */
#include "kube/client_config.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "kube/files.h"
#include "kube/kubeconfig_file.h"
#include "kube/url.h"
#include "util/text.h"

namespace cbp::kube {
namespace {

// LoadClientConfig compares against this text to recognise that nothing is configured, so it must
// stay the only problem an empty cluster records.
constexpr const char* kEmptyCluster = "cluster has no server defined";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// KUBECONFIG's list: ":"-separated, empty entries dropped, each path once.
std::vector<std::string> SplitPathList(const std::string& list) {
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start <= list.size()) {
    auto end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string path = list.substr(start, end - start);
    if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end()) {
      paths.push_back(std::move(path));
    }
    start = end + 1;
  }
  return paths;
}

// Reads and merges the kubeconfig files that the options name.
Result<Kubeconfig> LoadFiles(const LoadOptions& opts) {
  // A missing file is fatal only when named explicitly; the loop below skips missing files from
  // the other sources.
  if (!opts.ExplicitPath.empty()) {
    auto kind = StatPath(opts.ExplicitPath);
    if (!kind) return Fail(kind.error());
    if (*kind == PathKind::kMissing) {
      return Fail(Errorf("stat %s: no such file or directory", opts.ExplicitPath));
    }
  }
  const std::vector<std::string> paths = KubeconfigPaths(opts);
  Kubeconfig merged;
  for (const auto& path : paths) {
    // A failed StatPath is not taken as missing: the load is still tried and decides the outcome.
    auto kind = StatPath(path);
    if (kind && *kind == PathKind::kMissing) continue;
    auto file = LoadKubeconfigFile(path);
    if (!file) return Fail(Wrapf(file.error(), "error loading config file %q", path));
    MergeKubeconfig(merged, *file);
  }
  return merged;
}

// Needs both service variables and a token path that exists and is not a directory; a failed
// StatPath counts as no.
bool InClusterPossible(const LoadOptions& opts) {
  if (opts.ServiceHost.empty() || opts.ServicePort.empty()) return false;
  auto kind = StatPath(opts.TokenFile);
  return kind && *kind != PathKind::kMissing && *kind != PathKind::kDirectory;
}

// The service account's configuration inside a pod.
Result<ClientConfig> InClusterConfig(const LoadOptions& opts) {
  // Only the token is required here; an unreadable CA or namespace file leaves its field empty.
  auto token = ReadFile(opts.TokenFile);
  if (!token) return Fail(token.error());
  ClientConfig cfg;
  std::string host = opts.ServiceHost;
  // An IPv6 host needs brackets to keep its colons apart from the port: ::1 and 443 become
  // [::1]:443.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  cfg.Host = "https://" + host + ":" + opts.ServicePort;
  cfg.BearerToken = TrimSpace(std::move(*token));
  cfg.BearerTokenFile = opts.TokenFile;
  // Without a usable CA file the system's roots verify the server.
  if (auto ca = ReadFile(opts.RootCaFile);
      ca && ca->find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
    cfg.CaData = std::move(*ca);
  }
  if (auto ns = ReadFile(opts.NamespaceFile); ns) cfg.Namespace = TrimSpace(std::move(*ns));
  return cfg;
}

// "[a, b]" for several problems, the problem itself for one.
std::string Aggregate(const std::vector<std::string>& errs) {
  // Repeated texts are dropped first, so two equal problems print without brackets. The caller
  // must pass at least one, as none would give "[]".
  std::vector<std::string> unique;
  for (const auto& e : errs) {
    if (std::find(unique.begin(), unique.end(), e) == unique.end()) unique.push_back(e);
  }
  if (unique.size() == 1) return unique[0];
  std::string out = "[";
  for (std::size_t i = 0; i < unique.size(); ++i) {
    if (i) out += ", ";
    out += unique[i];
  }
  return out + "]";
}

// Reads a file named by the configuration, recording a problem on failure.
std::string ReadReferenced(const std::string& path, const char* what, const std::string& owner,
                           std::vector<std::string>& errs) {
  // The empty string returned on failure is no signal by itself; the entry in errs is what makes
  // the load fail.
  auto data = ReadFile(path);
  if (!data) {
    errs.push_back(
        Sprintf("unable to read %s %s for %s due to %s", what, path, owner, data.error().Text()));
    return "";
  }
  return std::move(*data);
}

// An empty URL means no proxy and passes. The parse and scheme failures set only the cause and
// share the message at the end.
void ValidateProxyUrl(const std::string& proxy, const std::string& clusterName,
                      std::vector<std::string>& errs) {
  if (proxy.empty()) return;
  auto parts = ParseUrl(proxy);
  std::string cause;
  if (!parts) {
    cause = "could not parse: " + parts.error().Text();
  } else if (parts->Scheme != "http" && parts->Scheme != "https" && parts->Scheme != "socks5") {
    cause = Sprintf("unsupported scheme %q, must be http, https, or socks5", parts->Scheme);
  } else {
    return;
  }
  errs.push_back(
      Sprintf("invalid 'proxy-url' %q for cluster %q: %s", RedactUrl(proxy), clusterName, cause));
}

void ValidateUser(const std::string& name, const KubeconfigUser& user, ClientConfig& cfg,
                  std::vector<std::string>& errs) {
  // Only an inline token and basic auth are counted, so a client certificate or an exec plugin
  // beside a token is not a conflict here.
  std::vector<std::string> methods;
  if (!user.Token.empty()) methods.push_back("token");
  if (!user.Username.empty() || !user.Password.empty()) methods.push_back("basicAuth");

  if (!user.ClientCertificate.empty() || !user.ClientCertificateData.empty()) {
    if (!user.ClientCertificate.empty() && !user.ClientCertificateData.empty()) {
      errs.push_back(
          Sprintf("client-cert-data and client-cert are both specified for %s. "
                  "client-cert-data will override.",
                  name));
    }
    if (!user.ClientKey.empty() && !user.ClientKeyData.empty()) {
      errs.push_back(
          Sprintf("client-key-data and client-key are both specified for %s; "
                  "client-key-data will override",
                  name));
    }
    if (user.ClientKey.empty() && user.ClientKeyData.empty()) {
      errs.push_back(
          Sprintf("client-key-data or client-key must be specified for %s to use the "
                  "clientCert authentication method.",
                  name));
    }
  }
  // Inline data comes first and the file is read only without it. A path beside inline data is
  // thus not opened, though the double entry recorded above still fails the load.
  cfg.CertData = user.ClientCertificateData;
  if (cfg.CertData.empty() && !user.ClientCertificate.empty()) {
    cfg.CertData = ReadReferenced(user.ClientCertificate, "client-cert", name, errs);
  }
  cfg.KeyData = user.ClientKeyData;
  if (cfg.KeyData.empty() && !user.ClientKey.empty()) {
    cfg.KeyData = ReadReferenced(user.ClientKey, "client-key", name, errs);
  }

  // The exec checks are independent, so one entry can yield several messages: lacking both command
  // and apiVersion adds two.
  if (user.Exec) {
    const ExecConfig& exec = *user.Exec;
    if (user.AuthProvider) {
      errs.push_back(
          Sprintf("authProvider cannot be provided in combination with an exec plugin "
                  "for %s",
                  name));
    }
    if (exec.Command.empty()) {
      errs.push_back(
          Sprintf("command must be specified for %s to use exec authentication plugin", name));
    }
    if (exec.APIVersion.empty()) {
      errs.push_back(
          Sprintf("apiVersion must be specified for %s to use exec authentication "
                  "plugin",
                  name));
    }
    for (const auto& [var, value] : exec.Env) {
      if (var.empty()) {
        errs.push_back(
            Sprintf("env variable name must be specified for %s to use exec "
                    "authentication plugin",
                    name));
      }
    }
    // The three modes are matched with their exact case, so "never" is refused.
    if (exec.InteractiveMode.empty()) {
      errs.push_back(
          Sprintf("interactiveMode must be specified for %s to use exec "
                  "authentication plugin",
                  name));
    } else if (exec.InteractiveMode != "Never" && exec.InteractiveMode != "IfAvailable" &&
               exec.InteractiveMode != "Always") {
      errs.push_back(Sprintf("invalid interactiveMode for %s: %q", name, exec.InteractiveMode));
    }
  } else if (user.AuthProvider) {
    errs.push_back(
        Sprintf("auth-provider %q for %s is not supported; configure an exec "
                "credential plugin instead",
                *user.AuthProvider, name));
  }
  if (methods.size() > 1) {
    errs.push_back(
        Sprintf("more than one authentication method found for %s; found %v, only one "
                "is allowed",
                name, methods));
  }
}

void ValidateCluster(const std::string& name, const KubeconfigCluster& cluster, ClientConfig& cfg,
                     std::vector<std::string>& errs) {
  // An empty cluster returns at once with kEmptyCluster alone. A cluster that sets something but
  // no server gets a different message, and so cannot lead to the service account.
  if (cluster.Empty()) {
    errs.push_back(kEmptyCluster);
    return;
  }
  if (cluster.Server.empty()) {
    if (name.empty()) {
      errs.push_back("default cluster has no server defined");
    } else {
      errs.push_back(Sprintf("no server found for cluster %q", name));
    }
  }
  ValidateProxyUrl(cluster.ProxyUrl, name, errs);
  if (!cluster.CertificateAuthority.empty() && !cluster.CertificateAuthorityData.empty()) {
    errs.push_back(
        Sprintf("certificate-authority-data and certificate-authority are both "
                "specified for %s. certificate-authority-data will override.",
                name));
  }
  cfg.CaData = cluster.CertificateAuthorityData;
  if (cfg.CaData.empty() && !cluster.CertificateAuthority.empty()) {
    cfg.CaData = ReadReferenced(cluster.CertificateAuthority, "certificate-authority", name, errs);
  }
}

}  // namespace

// The first source that is set decides alone, even when it yields nothing: a KUBECONFIG of ":"
// gives an empty list and does not fall back to HOME.
std::vector<std::string> KubeconfigPaths(const LoadOptions& opts) {
  if (!opts.ExplicitPath.empty()) return {opts.ExplicitPath};
  if (!opts.Kubeconfig.empty()) return SplitPathList(opts.Kubeconfig);
  if (!opts.Home.empty()) return {opts.Home + "/.kube/config"};
  return {};
}

// The service account paths keep their defaults; ExplicitPath and Context stay empty for the
// caller to set.
LoadOptions LoadOptions::FromEnvironment() {
  LoadOptions o;
  o.Kubeconfig = Env("KUBECONFIG");
  o.Home = Env("HOME");
  o.ServiceHost = Env("KUBERNETES_SERVICE_HOST");
  o.ServicePort = Env("KUBERNETES_SERVICE_PORT");
  return o;
}

// The order of the checks matters: the empty-configuration test must come before the general
// failure on errs, which would otherwise hide the service account, and both must come before the
// copying.
Result<ClientConfig> LoadClientConfig(const LoadOptions& opts) {
  auto merged = LoadFiles(opts);
  if (!merged) return Fail(merged.error());
  const Kubeconfig& kc = *merged;

  const bool contextOverridden = !opts.Context.empty();
  const std::string contextName = contextOverridden ? opts.Context : kc.CurrentContext;
  const auto ctxIt = kc.Contexts.find(contextName);
  // A context asked for by option must exist and fails at once; a missing current context is only
  // recorded below with the other problems.
  if (contextOverridden && ctxIt == kc.Contexts.end()) {
    return Fail(Errorf("context %q does not exist", contextName));
  }
  // Missing entries become empty objects, so the validators run either way; with no files at all,
  // the empty cluster yields kEmptyCluster.
  const KubeconfigContext context =
      ctxIt != kc.Contexts.end() ? ctxIt->second : KubeconfigContext{};
  const auto userIt = kc.Users.find(context.User);
  const KubeconfigUser user = userIt != kc.Users.end() ? userIt->second : KubeconfigUser{};
  const auto clusterIt = kc.Clusters.find(context.Cluster);
  const KubeconfigCluster cluster =
      clusterIt != kc.Clusters.end() ? clusterIt->second : KubeconfigCluster{};

  ClientConfig cfg;
  std::vector<std::string> errs;
  if (!contextName.empty() && ctxIt == kc.Contexts.end()) {
    errs.push_back(Sprintf("context was not found for specified context: %s", contextName));
  }
  ValidateUser(context.User, user, cfg, errs);
  ValidateCluster(context.Cluster, cluster, cfg, errs);

  // It must be the sole problem. A current context "dev" that is not found adds its own text, so
  // the load fails with both instead of using the service account.
  if (errs.size() == 1 && errs[0] == kEmptyCluster) {
    // Nothing is configured: inside a pod the service account is the answer.
    if (InClusterPossible(opts)) return InClusterConfig(opts);
    return Fail(Error::New(kEmptyConfigMessage));
  }
  if (!errs.empty()) return Fail(Error::New("invalid configuration: " + Aggregate(errs)));

  cfg.Host = cluster.Server;
  cfg.TlsServerName = cluster.TlsServerName;
  cfg.Insecure = cluster.InsecureSkipTlsVerify;
  cfg.ProxyUrl = cluster.ProxyUrl;
  cfg.DisableCompression = cluster.DisableCompression;
  cfg.Namespace = context.Namespace;
  cfg.Username = user.Username;
  cfg.Password = user.Password;
  cfg.ImpersonateUser = user.As;
  cfg.ImpersonateUID = user.AsUID;
  cfg.ImpersonateGroups = user.AsGroups;
  cfg.ImpersonateExtra = user.AsUserExtra;
  // An inline token is used as it stands and the file is only noted. Without one, the file is read
  // here and must be readable.
  if (!user.Token.empty()) {
    cfg.BearerToken = user.Token;
    cfg.BearerTokenFile = user.TokenFile;
  } else if (!user.TokenFile.empty()) {
    auto token = ReadFile(user.TokenFile);
    if (!token) return Fail(token.error());
    cfg.BearerToken = TrimSpace(std::move(*token));
    cfg.BearerTokenFile = user.TokenFile;
  }
  // Copies of this configuration share the cache through the pointer, so one plugin result can
  // serve them all; without Exec it stays null.
  if (user.Exec) {
    cfg.Exec = user.Exec;
    cfg.Credentials = std::make_shared<CredentialCache>();
  }
  return cfg;
}

}  // namespace cbp::kube
