#include "kube/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <climits>
#include <mutex>

#include "kube/exec_credential.h"
#include "kube/files.h"
#include "kube/url.h"

#ifndef CBP_VERSION
#define CBP_VERSION "0.1.0"
#endif

namespace cbp::kube {
namespace {

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "unknown";
#endif

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string TrimSpace(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(first, last - first + 1);
}

std::size_t WriteBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::size_t WriteHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* response = static_cast<HttpResponse*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    response->ContentType.clear();  // a new answer (after an interim one) starts
  } else if (line.size() > 13 && strncasecmp(line.data(), "content-type:", 13) == 0) {
    std::string value(line.substr(13));
    response->ContentType = TrimSpace(std::move(value));
  }
  return size * n;
}

// Header values may not hold control characters (CR and LF above all).
bool IsValidHeaderValue(std::string_view v) {
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool Append(Slist& list, const std::string& header) {
  curl_slist* next = curl_slist_append(list.get(), header.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

void SetBlob(CURL* h, CURLoption option, const std::string& data) {
  curl_blob blob{const_cast<char*>(data.data()), data.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, option, &blob);
}

}  // namespace

std::string UserAgent() {
  return Sprintf("cluster-backup-plugin/%s (linux/%s)", CBP_VERSION, kArch);
}

struct HttpClient::Handle {
  CURL* curl = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::string requestBase;  // where requests go (host replaced by the TLS server name if set)
  std::string displayBase;  // what error texts show: the configured server, no user info
  std::string hostHeader;   // the real host, sent when the URL carries the TLS server name
  std::string bearer;       // static token; empty when none
  bool staticAuth = false;  // a token or basic credentials are configured
  std::optional<ExecConfig> exec;
  ExecClusterInfo clusterInfo;
  std::shared_ptr<CredentialCache> credentials;
  std::string appliedCert, appliedKey;  // client certificate currently set from a plugin
  bool staticCert = false;
  Slist connectTo;  // host rewriting for the TLS server name

  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient() : handle_(std::make_unique<Handle>()) {}
HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::New(const ClientConfig& config) {
  GlobalInit();
  if (config.Host.empty()) return Fail(Errorf("host must be a URL or a host:port pair"));
  // A bare host:port is reached over TLS: credentials never travel in the clear by default.
  std::string server = config.Host;
  if (server.find("://") == std::string::npos) server = "https://" + server;
  auto parts = ParseURL(server);
  if (!parts) {
    return Fail(Wrapf(parts.error(), "invalid server URL %q", RedactURL(server)));
  }
  if (parts->Scheme != "https" && parts->Scheme != "http") {
    return Fail(
        Errorf("invalid server URL %q: unsupported scheme %q", RedactURL(server), parts->Scheme));
  }
  if (!parts->Query.empty() || !parts->Fragment.empty()) {
    return Fail(
        Errorf("invalid server URL %q: a query or fragment is not allowed", RedactURL(server)));
  }
  if (config.Insecure && !config.CAData.empty()) {
    return Fail(
        Errorf("specifying a root certificates file with the insecure flag is not allowed"));
  }
  if (config.CertData.empty() != config.KeyData.empty()) {
    return Fail(Errorf("a client certificate needs its key, and a key its certificate"));
  }
  if (config.Exec && config.Exec->APIVersion != kExecAPIVersionV1 &&
      config.Exec->APIVersion != kExecAPIVersionV1Beta1) {
    return Fail(Errorf("exec plugin: invalid apiVersion %q", config.Exec->APIVersion));
  }

  std::unique_ptr<HttpClient> client(new HttpClient());
  Handle& h = *client->handle_;
  h.curl = curl_easy_init();
  if (h.curl == nullptr) return Fail(Errorf("unable to create an HTTP handle"));
  CURL* c = h.curl;

  std::string path = parts->Path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  const bool tls = parts->Scheme == "https";
  const std::string port = parts->Port.empty() ? (tls ? "443" : "80") : parts->Port;
  const std::string hostPort = parts->Host + (parts->Port.empty() ? "" : ":" + parts->Port);
  h.displayBase = parts->Scheme + "://" + hostPort + path;
  h.requestBase = h.displayBase;
  if (!parts->User.empty() || !parts->Password.empty()) {
    h.requestBase = parts->Scheme + "://" + parts->User +
                    (parts->Password.empty() ? "" : ":" + parts->Password) + "@" + hostPort + path;
  }
  if (tls && !config.TLSServerName.empty() && config.TLSServerName != parts->Host) {
    // The connection goes to the configured host, while the TLS handshake
    // names, and the certificate is checked against, the TLS server name.
    h.requestBase = "https://" + config.TLSServerName + ":" + port + path;
    h.hostHeader = "Host: " + hostPort;
    const std::string route = config.TLSServerName + ":" + port + ":" + parts->Host + ":" + port;
    if (!Append(h.connectTo, route)) return Fail(Errorf("out of memory"));
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, h.connectTo.get());
  }

  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h.errorBuffer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(c, CURLOPT_USERAGENT, UserAgent().c_str());
  if (!config.DisableCompression) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  // Requests carry no deadline; connecting is not limited either.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, config.Insecure ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, config.Insecure ? 0L : 2L);
  if (!config.CAData.empty()) {
    // The configured authority replaces the system's roots.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    SetBlob(c, CURLOPT_CAINFO_BLOB, config.CAData);
  }
  if (!config.CertData.empty()) {
    h.staticCert = true;
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    SetBlob(c, CURLOPT_SSLCERT_BLOB, config.CertData);
    curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
    SetBlob(c, CURLOPT_SSLKEY_BLOB, config.KeyData);
  }
  if (!config.ProxyURL.empty()) {
    curl_easy_setopt(c, CURLOPT_PROXY, config.ProxyURL.c_str());
  } else if (IsLoopbackHost(parts->Host)) {
    // Requests to this machine never go through a proxy from the environment.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  }

  // A token file is read anew by every client, so a rotated token is picked up.
  h.bearer = config.BearerToken;
  if (!config.BearerTokenFile.empty()) {
    auto token = ReadFile(config.BearerTokenFile);
    if (token && !TrimSpace(*token).empty()) {
      h.bearer = TrimSpace(std::move(*token));
    } else if (h.bearer.empty()) {
      if (!token) return Fail(Wrapf(token.error(), "unable to read the bearer token file"));
      return Fail(Errorf("read empty token from file %q", config.BearerTokenFile));
    }
  }
  if (!config.Username.empty() || !config.Password.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, config.Username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, config.Password.c_str());
  }
  h.staticAuth = !h.bearer.empty() || !config.Username.empty() || !config.Password.empty();
  if (config.Exec) {
    h.exec = config.Exec;
    h.credentials = config.Credentials ? config.Credentials : std::make_shared<CredentialCache>();
    h.clusterInfo =
        ExecClusterInfo{server,          config.TLSServerName, config.CAData,
                        config.ProxyURL, config.Insecure,      config.DisableCompression};
  }
  return client;
}

Result<HttpResponse> HttpClient::Get(const std::string& pathAndQuery, const char* accept) {
  Handle& h = *handle_;
  CURL* c = h.curl;
  const std::string displayURL = h.displayBase + pathAndQuery;
  const std::string requestURL = h.requestBase + pathAndQuery;

  Slist headers;
  bool ok = Append(headers, std::string("Accept: ") + accept);
  if (!h.hostHeader.empty()) ok = ok && Append(headers, h.hostHeader);
  std::shared_ptr<const ExecCredential> used;
  if (h.exec) {
    auto cred = h.credentials->Get(*h.exec, h.clusterInfo);
    if (!cred) return Fail(Wrapf(cred.error(), "Get %q: getting credentials", displayURL));
    used = *cred;
    if (!used->ClientCertificateData.empty() && !h.staticCert &&
        (used->ClientCertificateData != h.appliedCert || used->ClientKeyData != h.appliedKey)) {
      curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
      SetBlob(c, CURLOPT_SSLCERT_BLOB, used->ClientCertificateData);
      curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
      SetBlob(c, CURLOPT_SSLKEY_BLOB, used->ClientKeyData);
      h.appliedCert = used->ClientCertificateData;
      h.appliedKey = used->ClientKeyData;
    }
  }
  // A configured token or password wins over a plugin's token.
  const std::string& token =
      !h.bearer.empty() ? h.bearer : (used && !h.staticAuth ? used->Token : h.bearer);
  if (!token.empty()) {
    // A line break in a token would smuggle further headers into the request.
    if (!IsValidHeaderValue(token)) {
      return Fail(Errorf("Get %q: invalid header field value for \"Authorization\"", displayURL));
    }
    ok = ok && Append(headers, "Authorization: Bearer " + token);
  }
  if (!ok) return Fail(Errorf("Get %q: out of memory", displayURL));

  HttpResponse response;
  h.errorBuffer[0] = '\0';
  curl_easy_setopt(c, CURLOPT_URL, requestURL.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.Body);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response);
  ++requests_;
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  if (rc != CURLE_OK) {
    const char* cause = h.errorBuffer[0] != '\0' ? h.errorBuffer : curl_easy_strerror(rc);
    return Fail(Errorf("Get %q: %s", displayURL, cause));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.Status);
  // A refused plugin credential is dropped so the next request asks the plugin anew.
  if (response.Status == 401 && used) h.credentials->Invalidate(used);
  return response;
}

}  // namespace cbp::kube
