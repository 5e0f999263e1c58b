#include "kube/http_client.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <thread>

#include "kube/connection_pool.h"
#include "kube/exec_credential.h"
#include "kube/files.h"
#include "kube/http_connection.h"
#include "kube/url.h"
#include "util/base64.h"
#include "util/cancellation.h"
#include "util/percent_encoding.h"
#include "util/text.h"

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

std::string StripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// The proxy of `proxyUrl` (a scheme-less value means HTTP).
Result<ProxySettings> ParseProxy(std::string proxyUrl) {
  if (proxyUrl.find("://") == std::string::npos) proxyUrl = "http://" + proxyUrl;
  auto parts = ParseUrl(proxyUrl);
  if (!parts) return Fail(Wrapf(parts.error(), "invalid proxy URL %q", RedactUrl(proxyUrl)));
  ProxySettings proxy;
  if (parts->Scheme == "http") {
    proxy.scheme = "http";
  } else if (parts->Scheme == "socks5" || parts->Scheme == "socks5h") {
    proxy.scheme = "socks5";
  } else {
    return Fail(Errorf("invalid proxy URL %q: proxy scheme %q is not supported",
                       RedactUrl(proxyUrl), parts->Scheme));
  }
  proxy.address.host = StripBrackets(parts->Host);
  proxy.address.port = !parts->Port.empty() ? parts->Port : proxy.scheme == "http" ? "80" : "1080";
  proxy.user = PercentDecode(parts->User);
  proxy.password = PercentDecode(parts->Password);
  return proxy;
}

// The configured server as a URL (a bare host:port is reached over TLS:
// credentials never travel in the clear by default), checked.
Result<UrlParts> ParseServer(const std::string& server) {
  auto parts = ParseUrl(server);
  if (!parts) {
    return Fail(Wrapf(parts.error(), "invalid server URL %q", RedactUrl(server)));
  }
  if (parts->Scheme != "https" && parts->Scheme != "http") {
    return Fail(
        Errorf("invalid server URL %q: unsupported scheme %q", RedactUrl(server), parts->Scheme));
  }
  if (!parts->Query.empty() || !parts->Fragment.empty()) {
    return Fail(
        Errorf("invalid server URL %q: a query or fragment is not allowed", RedactUrl(server)));
  }
  return parts;
}

// The settings that contradict each other or that no client can use.
Status CheckSettings(const ClientConfig& config) {
  if (config.Insecure && !config.CaData.empty()) {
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
  return {};
}

// Impersonation: every request acts as the configured user, groups, UID
// and extra fields instead of the identity's own, wider rights.
Result<std::string> ImpersonationHeaders(const ClientConfig& config) {
  std::vector<std::pair<std::string, std::string>> impersonate;
  if (!config.ImpersonateUser.empty()) impersonate.emplace_back("Impersonate-User", config.ImpersonateUser);
  for (const auto& group : config.ImpersonateGroups) impersonate.emplace_back("Impersonate-Group", group);
  if (!config.ImpersonateUID.empty()) impersonate.emplace_back("Impersonate-Uid", config.ImpersonateUID);
  for (const auto& [key, values] : config.ImpersonateExtra) {
    std::string name = "Impersonate-Extra-";
    AppendPercentEncoded(name, key, UrlPart::kPathSegment);
    for (const auto& value : values) impersonate.emplace_back(name, value);
  }
  if (!impersonate.empty() && config.ImpersonateUser.empty()) {
    return Fail(Errorf("impersonation needs a user to act as: groups, UID or extra fields were given without one"));
  }
  std::string headers;
  for (const auto& [name, value] : impersonate) {
    if (!IsValidHeaderValue(value)) return Fail(Errorf("invalid header field value for %q", name));
    headers += name + ": " + value + "\r\n";
  }
  return headers;
}

constexpr const char* kCancelled = "the call was cancelled by its caller";

// Sleeps for `wait`, or until the caller gives up.
Status SleepUnlessCancelled(std::chrono::seconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (CancellationScope::Cancelled()) return Fail(Errorf("%s", kCancelled));
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100),
                                                       until - std::chrono::steady_clock::now()));
  }
  return {};
}

// How long to wait before sending again a request that got `response`; nothing
// when it is not to be sent again.
std::optional<std::chrono::seconds> RetryWait(const HttpResponse& response) {
  const bool tooMany = response.Status == 429;
  const bool unavailable = response.Status >= 500 && response.Status <= 599 && !response.RetryAfter.empty();
  if (!tooMany && !unavailable) return std::nullopt;
  long long seconds = 1;
  const std::string& text = response.RetryAfter;
  long long parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && parsed >= 0) {
    seconds = parsed;
  }
  return std::chrono::seconds(std::min<long long>(seconds, kMaxRetryWait.count()));
}

// The method as error texts name it: `Get "URL": cause`.
const char* MethodWord(HttpMethod method) {
  switch (method) {
    case HttpMethod::kGet: return "Get";
    case HttpMethod::kPatch: return "Patch";
    case HttpMethod::kPost: return "Post";
    case HttpMethod::kPut: return "Put";
    case HttpMethod::kDelete: return "Delete";
  }
  return "Request";
}

// Methods whose request carries a body, so one without sends Content-Length: 0.
bool ExpectsBody(HttpMethod method) {
  return method == HttpMethod::kPatch || method == HttpMethod::kPost || method == HttpMethod::kPut;
}

}  // namespace

const char* MethodName(HttpMethod method) {
  switch (method) {
    case HttpMethod::kGet: return "GET";
    case HttpMethod::kPatch: return "PATCH";
    case HttpMethod::kPost: return "POST";
    case HttpMethod::kPut: return "PUT";
    case HttpMethod::kDelete: return "DELETE";
  }
  return "GET";
}

std::string UserAgent() {
  return Sprintf("cluster-backup-plugin/%s (linux/%s)", CBP_VERSION, kArch);
}

// Where requests go and what every request carries: settled by New, then
// only read. (The TLS context's client certificate is the exception: an
// exec plugin may hand out a new one, which Session records.)
struct HttpClient::Endpoint {
  std::string displayBase;   // what error texts show: the configured server, no user info
  std::string pathPrefix;    // the server URL's path, without a trailing "/"
  std::string absoluteBase;  // scheme://host:port, for requests through a plain-HTTP proxy
  std::string hostHeader;    // host[:port] of the configured server
  DialTarget target;         // where connections go
  std::string serverName;    // the name the TLS handshake uses and checks
  ProxySettings proxy;
  Timeouts waits;
  std::shared_ptr<TlsContext> tls;  // null for plain HTTP
  // The server's key in the process's connection pool: everything the
  // identity of a connection depends on. Empty when the client keeps to
  // itself (a credential plugin may change its client certificate).
  std::string poolKey;
  std::string fixedHeaders;  // User-Agent, impersonation, Accept-Encoding, basic Authorization
  std::string proxyAuthorization;
  std::string bearer;        // static token; empty when none
  bool staticAuth = false;   // a token or basic credentials are configured
  bool staticCert = false;   // a client certificate is configured
  bool compression = true;
  std::optional<ExecConfig> exec;
  ExecClusterInfo clusterInfo;
  std::shared_ptr<CredentialCache> credentials;

  // The parts of New, each filling its own fields.
  void SetServer(const UrlParts& parts);
  Status SetProxy(const ClientConfig& config, const UrlParts& parts);
  void SetPoolKey(const ClientConfig& config);
  Status SetTls(const ClientConfig& config);
  Status SetAuthentication(const ClientConfig& config, const UrlParts& parts, const std::string& server);
};

// What changes from request to request.
struct HttpClient::Session {
  std::unique_ptr<Connection> connection;  // kept alive between requests
  bool keepConnection = false;             // taken from and handed to the pool
  bool askedPool = false;                  // the pool's kept connection was asked for
  std::string appliedCert, appliedKey;     // client certificate currently set from a plugin
  std::string scratch;                     // a compressed body before inflating
  std::string spareBody;                   // a body handed back, for the next answer
};

void HttpClient::Endpoint::SetServer(const UrlParts& parts) {
  std::string path = parts.Path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  const bool tls = parts.Scheme == "https";
  const std::string port = parts.Port.empty() ? (tls ? "443" : "80") : parts.Port;
  hostHeader = parts.Host + (parts.Port.empty() ? "" : ":" + parts.Port);
  displayBase = parts.Scheme + "://" + hostHeader + path;
  pathPrefix = path;
  absoluteBase = parts.Scheme + "://" + parts.Host + ":" + port;
  target = DialTarget{StripBrackets(parts.Host), port};
}

void HttpClient::Endpoint::SetPoolKey(const ClientConfig& config) {
  if (config.Exec) return;
  // Each part with its length, so that no two settings give the same key.
  const std::initializer_list<const std::string*> parts = {
      &absoluteBase,      &target.host, &target.port,    &proxy.scheme,
      &proxy.address.host, &proxy.address.port, &proxy.user, &proxy.password,
      &config.TlsServerName, &config.CaData, &config.CertData, &config.KeyData};
  for (const std::string* part : parts) {
    poolKey += std::to_string(part->size());
    poolKey += ':';
    poolKey += *part;
  }
  poolKey += config.Insecure ? "|insecure" : "|verify";
}

Status HttpClient::Endpoint::SetTls(const ClientConfig& config) {
  // The connection goes to the configured host, while the TLS handshake
  // names, and the certificate is checked against, the TLS server name.
  serverName = config.TlsServerName.empty() ? target.host : config.TlsServerName;
  staticCert = !config.CertData.empty();
  auto make = [&config]() -> Result<std::shared_ptr<TlsContext>> {
    auto context = TlsContext::New(config.CaData, config.Insecure);
    if (!context) return Fail(context.error());
    if (!config.CertData.empty()) {
      if (Status set = (*context)->SetClientCertificate(config.CertData, config.KeyData); !set) {
        return Fail(set.error());
      }
    }
    return context;
  };
  // Clients of one server share its context, and with it the session that
  // their handshakes resume.
  auto context = poolKey.empty() ? make() : ConnectionPool::Process().Context(poolKey, make);
  if (!context) return Fail(context.error());
  tls = *context;
  return {};
}

Status HttpClient::Endpoint::SetProxy(const ClientConfig& config, const UrlParts& parts) {
  std::string proxyUrl = config.ProxyUrl;
  // Requests to this machine never go through a proxy from the environment.
  if (proxyUrl.empty() && !IsLoopbackHost(parts.Host)) {
    proxyUrl = ProxyFromEnvironment(parts.Scheme, parts.Host);
  }
  if (proxyUrl.empty()) return {};
  auto parsed = ParseProxy(proxyUrl);
  if (!parsed) return Fail(parsed.error());
  proxy = std::move(*parsed);
  // Only plain requests sent to an HTTP proxy carry its credentials; a
  // tunnel (CONNECT) sends them in its own request.
  if (parts.Scheme != "https" && proxy.scheme == "http" && (!proxy.user.empty() || !proxy.password.empty())) {
    proxyAuthorization =
        "Proxy-Authorization: Basic " + EncodeBase64(proxy.user + ":" + proxy.password) + "\r\n";
  }
  return {};
}

Status HttpClient::Endpoint::SetAuthentication(const ClientConfig& config, const UrlParts& parts,
                                               const std::string& server) {
  // A token file is read anew by every client, so a rotated token is picked up.
  bearer = config.BearerToken;
  if (!config.BearerTokenFile.empty()) {
    auto token = ReadFile(config.BearerTokenFile);
    if (token && !TrimSpace(*token).empty()) {
      bearer = TrimSpace(*token);
    } else if (bearer.empty()) {
      if (!token) return Fail(Wrapf(token.error(), "unable to read the bearer token file"));
      return Fail(Errorf("read empty token from file %q", config.BearerTokenFile));
    }
  }
  std::string user = config.Username, password = config.Password;
  if (user.empty() && password.empty()) {
    user = PercentDecode(parts.User);
    password = PercentDecode(parts.Password);
  }
  if (bearer.empty() && (!user.empty() || !password.empty())) {
    const std::string basic = "Authorization: Basic " + EncodeBase64(user + ":" + password);
    if (!IsValidHeaderValue(basic)) return Fail(Errorf("invalid basic credentials"));
    fixedHeaders += basic + "\r\n";
  }
  staticAuth = !bearer.empty() || !user.empty() || !password.empty();
  if (config.Exec) {
    exec = config.Exec;
    credentials = config.Credentials ? config.Credentials : std::make_shared<CredentialCache>();
    clusterInfo = ExecClusterInfo{server,          config.TlsServerName, config.CaData,
                                  config.ProxyUrl, config.Insecure,      config.DisableCompression};
  }
  return {};
}

HttpClient::HttpClient()
    : endpoint_(std::make_unique<Endpoint>()), session_(std::make_unique<Session>()) {}

HttpClient::~HttpClient() {
  // The connection, ready for a next request, serves the process's next call.
  if (session_->keepConnection && !endpoint_->poolKey.empty()) {
    ConnectionPool::Process().Keep(endpoint_->poolKey, std::move(session_->connection));
  }
}

void HttpClient::SetKeepsConnection(bool keeps) { session_->keepConnection = keeps; }

void HttpClient::Recycle(std::string&& body) {
  // An unusually large body is let go rather than held for the client's life.
  constexpr std::size_t kMaxKeptBody = 8 * 1024 * 1024;
  if (body.capacity() > session_->spareBody.capacity() && body.capacity() <= kMaxKeptBody) {
    session_->spareBody = std::move(body);
  }
}

Result<std::unique_ptr<HttpClient>> HttpClient::New(const ClientConfig& config) {
  if (config.Host.empty()) return Fail(Errorf("host must be a URL or a host:port pair"));
  std::string server = config.Host;
  if (server.find("://") == std::string::npos) server = "https://" + server;
  Result<UrlParts> parts = ParseServer(server);
  if (!parts) return Fail(parts.error());
  if (Status s = CheckSettings(config); !s) return Fail(s.error());

  std::unique_ptr<HttpClient> client(new HttpClient());
  Endpoint& e = *client->endpoint_;
  e.SetServer(*parts);
  if (Status s = e.SetProxy(config, *parts); !s) return Fail(s.error());
  e.SetPoolKey(config);
  if (parts->Scheme == "https") {
    if (Status s = e.SetTls(config); !s) return Fail(s.error());
  }
  e.waits = config.Waits;
  e.compression = !config.DisableCompression;
  Result<std::string> impersonation = ImpersonationHeaders(config);
  if (!impersonation) return Fail(impersonation.error());
  e.fixedHeaders = "User-Agent: " + UserAgent() + "\r\n" + *impersonation;
  if (e.compression) e.fixedHeaders += "Accept-Encoding: gzip\r\n";
  if (Status s = e.SetAuthentication(config, *parts, server); !s) return Fail(s.error());
  client->session_->keepConnection = config.KeepConnection;
  return client;
}

Result<HttpResponse> HttpClient::Get(const std::string& pathAndQuery, const char* accept) {
  return Send(HttpRequest{.Method = HttpMethod::kGet, .PathAndQuery = pathAndQuery, .Accept = accept, .Body = std::nullopt});
}

Result<HttpResponse> HttpClient::Send(const HttpRequest& request) {
  const std::string failure =
      Sprintf("%s %q", MethodWord(request.Method), endpoint_->displayBase + request.PathAndQuery);
  for (int retry = 0;; ++retry) {
    Result<HttpResponse> response = sendOnce(request, failure);
    if (!response) return response;
    const std::optional<std::chrono::seconds> wait = RetryWait(*response);
    if (!wait || retry >= kMaxRetries) return response;
    if (Status slept = SleepUnlessCancelled(*wait); !slept) {
      return Fail(Errorf("%s: %s", failure, slept.error().Text()));
    }
  }
}

Result<std::shared_ptr<const ExecCredential>> HttpClient::pluginCredential(
    const std::string& failure) {
  const Endpoint& e = *endpoint_;
  Session& s = *session_;
  if (!e.exec) return std::shared_ptr<const ExecCredential>();
  auto cred = e.credentials->Get(*e.exec, e.clusterInfo);
  if (!cred) return Fail(Wrapf(cred.error(), "%s: getting credentials", failure));
  const ExecCredential& used = **cred;
  if (e.tls && !used.ClientCertificateData.empty() && !e.staticCert &&
      (used.ClientCertificateData != s.appliedCert || used.ClientKeyData != s.appliedKey)) {
    if (auto set = e.tls->SetClientCertificate(used.ClientCertificateData, used.ClientKeyData); !set) {
      return Fail(Wrapf(set.error(), "%s: getting credentials", failure));
    }
    s.appliedCert = used.ClientCertificateData;
    s.appliedKey = used.ClientKeyData;
    s.connection.reset();  // the next handshake presents the new certificate
  }
  return *cred;
}

std::string HttpClient::requestText(const HttpRequest& r, const std::string& token) const {
  const Endpoint& e = *endpoint_;
  const bool viaProxy = session_->connection->ViaHttpProxy();
  const std::size_t bodySize = r.Body ? r.Body->Data.size() : 0;
  std::string request;
  request.reserve(512 + r.PathAndQuery.size() + bodySize);
  request = MethodName(r.Method);
  request += ' ';
  if (viaProxy) request += e.absoluteBase;
  request += e.pathPrefix;
  request += r.PathAndQuery;
  request += " HTTP/1.1\r\nHost: ";
  request += e.hostHeader;
  request += "\r\nAccept: ";
  request += r.Accept;
  request += "\r\n";
  request += e.fixedHeaders;
  if (viaProxy) request += e.proxyAuthorization;
  if (!token.empty()) {
    request += "Authorization: Bearer ";
    request += token;
    request += "\r\n";
  }
  if (r.Body) {
    request += "Content-Type: ";
    request += r.Body->ContentType;
    request += "\r\n";
  }
  if (r.Body || ExpectsBody(r.Method)) {
    request += "Content-Length: ";
    request += std::to_string(bodySize);
    request += "\r\n";
  }
  request += "\r\n";
  if (r.Body) request += r.Body->Data;
  return request;
}

Result<HttpResponse> HttpClient::sendOnce(const HttpRequest& request, const std::string& failure) {
  const Endpoint& e = *endpoint_;
  Session& s = *session_;
  auto cancelled = [&failure] { return Fail(Errorf("%s: %s", failure, kCancelled)); };
  // A caller who already gave up gets no request: no credential plugin
  // runs, no connection opens, nothing is sent.
  if (CancellationScope::Cancelled()) return cancelled();

  // Values that would break the request head fail before anything is sent.
  if (std::any_of(request.PathAndQuery.begin(), request.PathAndQuery.end(),
                  [](unsigned char c) { return c <= 0x20 || c == 0x7f; }) ||
      !request.PathAndQuery.starts_with('/')) {
    return Fail(Errorf("%s: invalid request path", failure));
  }
  if (!IsValidHeaderValue(request.Accept)) {
    return Fail(Errorf("%s: invalid header field value for \"Accept\"", failure));
  }
  if (request.Body && !IsValidHeaderValue(request.Body->ContentType)) {
    return Fail(Errorf("%s: invalid header field value for \"Content-Type\"", failure));
  }
  Result<std::shared_ptr<const ExecCredential>> used = pluginCredential(failure);
  if (!used) return Fail(used.error());
  // A configured token or password wins over a plugin's token.
  const std::string& token = !e.bearer.empty() ? e.bearer : (*used && !e.staticAuth ? (*used)->Token : e.bearer);
  // A line break in a token would smuggle further headers into the request.
  if (!token.empty() && !IsValidHeaderValue(token)) {
    return Fail(Errorf("%s: invalid header field value for \"Authorization\"", failure));
  }

  // The first request may go out on the connection a previous call left.
  if (!s.connection && !s.askedPool && s.keepConnection && !e.poolKey.empty()) {
    s.askedPool = true;
    s.connection = ConnectionPool::Process().Take(e.poolKey);
    if (s.connection) s.connection->SetTimeouts(e.waits);
  }
  // A write is never sent twice (see below), so it does not go out on a
  // kept-alive connection that the server has closed meanwhile, as an idle
  // timeout does: it opens a fresh one instead.
  if (s.connection && request.Method != HttpMethod::kGet && s.connection->PeerClosed()) {
    s.connection.reset();
  }
  ++requests_;
  for (int attempt = 0;; ++attempt) {
    const bool reused = s.connection != nullptr;
    if (!reused) {
      if (CancellationScope::Cancelled()) return cancelled();
      auto opened = Connection::Open(e.target, e.proxy, e.tls.get(), e.serverName, e.waits);
      if (!opened) return Fail(Errorf("%s: %s", failure, opened.error().Text()));
      s.connection = std::move(*opened);
      ++opened_;
      if (s.connection->ResumedSession()) ++resumed_;
    }
    if (CancellationScope::Cancelled()) return cancelled();
    s.connection->MarkRequest();
    HttpResponse response;
    response.Body.swap(s.spareBody);  // read into the memory of a body handed back
    Result<AnswerFraming> framing = [&]() -> Result<AnswerFraming> {
      if (Status w = s.connection->Write(requestText(request, token)); !w) return Fail(w.error());
      return ReadAnswer(*s.connection, e.compression, response, s.scratch);
    }();
    if (framing) {
      if (!framing->keepAlive) s.connection.reset();
      // A refused plugin credential is dropped so the next request asks the plugin anew.
      if (response.Status == 401 && *used) e.credentials->Invalidate(*used);
      return response;
    }
    // A kept-alive connection the server closed before answering is retried
    // once on a fresh one, for a GET only: the server may have applied a
    // write before it closed, and sending it again could apply it twice.
    const bool retry = request.Method == HttpMethod::kGet && reused && attempt == 0 &&
                       !s.connection->ReceivedSinceRequest();
    s.connection.reset();
    if (!retry) return Fail(Errorf("%s: %s", failure, framing.error().Text()));
  }
}

}  // namespace cbp::kube
