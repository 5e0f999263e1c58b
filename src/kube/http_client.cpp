#include "kube/http_client.h"

#include <strings.h>
#include <zlib.h>

#include <charconv>
#include <optional>
#include <thread>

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

constexpr std::size_t kMaxHeaderLine = 64 * 1024;
constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;
// Interim (1xx) answers skipped before the answer itself.
constexpr int kMaxInterimAnswers = 10;

// Header values may not hold control characters (CR and LF above all).
bool IsValidHeaderValue(std::string_view v) {
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Whether the comma-separated header value `list` holds `token`.
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string item = TrimSpace(list.substr(0, comma));
    if (EqualsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string StripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// The proxy of `proxyURL` (a scheme-less value means HTTP).
Result<ProxySettings> ParseProxy(std::string proxyURL) {
  if (proxyURL.find("://") == std::string::npos) proxyURL = "http://" + proxyURL;
  auto parts = ParseURL(proxyURL);
  if (!parts) return Fail(Wrapf(parts.error(), "invalid proxy URL %q", RedactURL(proxyURL)));
  ProxySettings proxy;
  if (parts->Scheme == "http") {
    proxy.scheme = "http";
  } else if (parts->Scheme == "socks5" || parts->Scheme == "socks5h") {
    proxy.scheme = "socks5";
  } else {
    return Fail(Errorf("invalid proxy URL %q: proxy scheme %q is not supported",
                       RedactURL(proxyURL), parts->Scheme));
  }
  proxy.address.host = StripBrackets(parts->Host);
  proxy.address.port = !parts->Port.empty() ? parts->Port : proxy.scheme == "http" ? "80" : "1080";
  proxy.user = PercentDecode(parts->User);
  proxy.password = PercentDecode(parts->Password);
  return proxy;
}

// Inflates the gzip stream `in` (possibly several members) into `out`,
// failing once it would exceed kMaxBodyBytes.
Status Gunzip(const std::string& in, std::string& out) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail(Errorf("gzip: out of memory"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  out.clear();
  Status status;
  std::size_t produced = 0;
  for (;;) {
    if (produced > kMaxBodyBytes) {
      status = Fail(Errorf("gzip: the answer inflates to more than %d bytes",
                           static_cast<long long>(kMaxBodyBytes)));
      break;
    }
    if (out.size() - produced < 64 * 1024) {
      // Grown without clearing: inflate writes every byte before it counts.
      const std::size_t grown = std::min<std::size_t>(
          std::max<std::size_t>(out.size() * 2, in.size() * 4 + 64 * 1024), kMaxBodyBytes + 64 * 1024);
      // The size is the one asked for: the count the callback is handed may
      // be the whole (larger) capacity.
      out.resize_and_overwrite(grown, [grown](char*, std::size_t) { return grown; });
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, UINT32_MAX));
    const uInt before = zs.avail_out;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    produced += before - zs.avail_out;
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      inflateReset(&zs);  // another member follows
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      status = Fail(Errorf("gzip: unexpected EOF"));
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      status = Fail(Errorf("gzip: %s", zs.msg != nullptr ? zs.msg : "invalid data"));
      break;
    }
  }
  inflateEnd(&zs);
  out.resize(produced);
  return status;
}

// Parses "HTTP/1.x SSS reason"; minor is 0 or 1.
bool ParseStatusLine(std::string_view line, long& status, int& minor) {
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ') return false;
  if (line[7] != '0' && line[7] != '1') return false;
  minor = line[7] - '0';
  long code = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    code = code * 10 + (line[i] - '0');
  }
  if (line.size() > 12 && line[12] != ' ') return false;
  status = code;
  return code >= 100;
}

}  // namespace

std::string UserAgent() {
  return Sprintf("cluster-backup-plugin/%s (linux/%s)", CBP_VERSION, kArch);
}

struct HttpClient::Handle {
  std::string displayBase;   // what error texts show: the configured server, no user info
  std::string pathPrefix;    // the server URL's path, without a trailing "/"
  Timeouts waits;
  std::string absoluteBase;  // scheme://host:port, for requests through a plain-HTTP proxy
  std::string hostHeader;    // host[:port] of the configured server
  DialTarget target;         // where connections go
  std::string serverName;    // the name the TLS handshake uses and checks
  ProxySettings proxy;
  std::shared_ptr<TLSContext> tls;  // null for plain HTTP
  std::string fixedHeaders;  // User-Agent, Accept-Encoding, static Authorization
  std::string proxyAuthorization;
  std::string bearer;        // static token; empty when none
  bool staticAuth = false;   // a token or basic credentials are configured
  bool compression = true;
  std::optional<ExecConfig> exec;
  ExecClusterInfo clusterInfo;
  std::shared_ptr<CredentialCache> credentials;
  std::string appliedCert, appliedKey;  // client certificate currently set from a plugin
  bool staticCert = false;
  std::unique_ptr<Connection> connection;  // kept alive between requests
  std::string raw;                         // a compressed body before inflating

  Status RoundTrip(const std::string& request, HttpResponse& response, bool& keepAlive);
};

HttpClient::HttpClient() : handle_(std::make_unique<Handle>()) {}
HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::New(const ClientConfig& config) {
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
  std::string path = parts->Path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  const bool tls = parts->Scheme == "https";
  const std::string port = parts->Port.empty() ? (tls ? "443" : "80") : parts->Port;
  h.hostHeader = parts->Host + (parts->Port.empty() ? "" : ":" + parts->Port);
  h.displayBase = parts->Scheme + "://" + h.hostHeader + path;
  h.pathPrefix = path;
  h.absoluteBase = parts->Scheme + "://" + parts->Host + ":" + port;
  h.target = DialTarget{StripBrackets(parts->Host), port};
  // The connection goes to the configured host, while the TLS handshake
  // names, and the certificate is checked against, the TLS server name.
  h.serverName = config.TLSServerName.empty() ? h.target.host : config.TLSServerName;

  if (tls) {
    auto context = TLSContext::New(config.CAData, config.Insecure);
    if (!context) return Fail(context.error());
    h.tls = *context;
    if (!config.CertData.empty()) {
      h.staticCert = true;
      if (auto s = h.tls->SetClientCertificate(config.CertData, config.KeyData); !s) {
        return Fail(s.error());
      }
    }
  }

  std::string proxyURL = config.ProxyURL;
  // Requests to this machine never go through a proxy from the environment.
  if (proxyURL.empty() && !IsLoopbackHost(parts->Host)) {
    proxyURL = ProxyFromEnvironment(parts->Scheme, parts->Host);
  }
  if (!proxyURL.empty()) {
    auto proxy = ParseProxy(proxyURL);
    if (!proxy) return Fail(proxy.error());
    h.proxy = std::move(*proxy);
    if (!tls && h.proxy.scheme == "http" && (!h.proxy.user.empty() || !h.proxy.password.empty())) {
      h.proxyAuthorization =
          "Proxy-Authorization: Basic " + EncodeBase64(h.proxy.user + ":" + h.proxy.password) + "\r\n";
    }
  }

  h.waits = config.Waits;
  h.compression = !config.DisableCompression;
  h.fixedHeaders = "User-Agent: " + UserAgent() + "\r\n";
  // Impersonation: every request acts as the configured user, groups, UID
  // and extra fields instead of the identity's own, wider rights.
  {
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
    for (const auto& [name, value] : impersonate) {
      if (!IsValidHeaderValue(value)) return Fail(Errorf("invalid header field value for %q", name));
      h.fixedHeaders += name + ": " + value + "\r\n";
    }
  }
  if (h.compression) h.fixedHeaders += "Accept-Encoding: gzip\r\n";

  // A token file is read anew by every client, so a rotated token is picked up.
  h.bearer = config.BearerToken;
  if (!config.BearerTokenFile.empty()) {
    auto token = ReadFile(config.BearerTokenFile);
    if (token && !TrimSpace(*token).empty()) {
      h.bearer = TrimSpace(*token);
    } else if (h.bearer.empty()) {
      if (!token) return Fail(Wrapf(token.error(), "unable to read the bearer token file"));
      return Fail(Errorf("read empty token from file %q", config.BearerTokenFile));
    }
  }
  std::string user = config.Username, password = config.Password;
  if (user.empty() && password.empty()) {
    user = PercentDecode(parts->User);
    password = PercentDecode(parts->Password);
  }
  if (h.bearer.empty() && (!user.empty() || !password.empty())) {
    const std::string basic = "Authorization: Basic " + EncodeBase64(user + ":" + password);
    if (!IsValidHeaderValue(basic)) return Fail(Errorf("invalid basic credentials"));
    h.fixedHeaders += basic + "\r\n";
  }
  h.staticAuth = !h.bearer.empty() || !user.empty() || !password.empty();
  if (config.Exec) {
    h.exec = config.Exec;
    h.credentials = config.Credentials ? config.Credentials : std::make_shared<CredentialCache>();
    h.clusterInfo =
        ExecClusterInfo{server,          config.TLSServerName, config.CAData,
                        config.ProxyURL, config.Insecure,      config.DisableCompression};
  }
  return client;
}

Status HttpClient::Handle::RoundTrip(const std::string& request, HttpResponse& response,
                                     bool& keepAlive) {
  Connection& c = *connection;
  if (auto s = c.Write(request); !s) return s;
  std::string line;
  int minor = 1;
  bool chunked = false, closeDelimited = false, gzip = false;
  std::optional<std::size_t> contentLength;
  for (int interim = 0;; ++interim) {  // interim (1xx) answers are skipped
    if (interim > kMaxInterimAnswers) return Fail(Errorf("too many interim answers"));
    if (auto s = c.ReadLine(line, kMaxHeaderLine); !s) return s;
    if (!ParseStatusLine(line, response.Status, minor)) {
      return Fail(Errorf("malformed HTTP status line %q", line.substr(0, 64)));
    }
    keepAlive = minor == 1;
    response.ContentType.clear();
    std::size_t headerBytes = 0;
    for (;;) {
      if (auto s = c.ReadLine(line, kMaxHeaderLine); !s) return s;
      if (line.empty()) break;
      headerBytes += line.size();
      if (headerBytes > kMaxHeaderBytes) return Fail(Errorf("the answer's headers are too large"));
      const auto colon = line.find(':');
      if (colon == std::string::npos || colon == 0) {
        return Fail(Errorf("malformed HTTP header %q", line.substr(0, 64)));
      }
      const std::string_view name(line.data(), colon);
      const std::string value = TrimSpace(std::string_view(line).substr(colon + 1));
      if (EqualsIgnoreCase(name, "content-type")) {
        response.ContentType = value;
      } else if (EqualsIgnoreCase(name, "retry-after")) {
        response.RetryAfter = value;
      } else if (EqualsIgnoreCase(name, "content-length")) {
        std::size_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec != std::errc() || end != value.data() + value.size() || value.empty() ||
            (contentLength && *contentLength != n)) {
          return Fail(Errorf("invalid Content-Length %q", value));
        }
        if (n > kMaxBodyBytes) {
          return Fail(Errorf("the answer's Content-Length %d is larger than the %d bytes allowed",
                             static_cast<long long>(std::min<std::size_t>(n, INT64_MAX)),
                             static_cast<long long>(kMaxBodyBytes)));
        }
        contentLength = n;
      } else if (EqualsIgnoreCase(name, "transfer-encoding")) {
        if (HasToken(value, "chunked")) {
          chunked = true;
        } else if (!EqualsIgnoreCase(value, "identity")) {
          return Fail(Errorf("unsupported transfer encoding %q", value));
        }
      } else if (EqualsIgnoreCase(name, "content-encoding")) {
        if (EqualsIgnoreCase(value, "gzip") && compression) {
          gzip = true;
        } else if (!value.empty() && !EqualsIgnoreCase(value, "identity")) {
          return Fail(Errorf("unsupported content encoding %q", value));
        }
      } else if (EqualsIgnoreCase(name, "connection")) {
        if (HasToken(value, "close")) keepAlive = false;
        if (HasToken(value, "keep-alive") && minor == 0) keepAlive = true;
      }
    }
    if (response.Status >= 200 || response.Status == 101) break;
  }
  std::string& body = gzip ? raw : response.Body;
  body.clear();
  if (response.Status == 204 || response.Status == 304) {
    // no body
  } else if (chunked) {
    keepAlive = keepAlive && !contentLength;  // both framings: do not trust the connection
    for (;;) {
      if (auto s = c.ReadLine(line, kMaxHeaderLine); !s) return s;
      std::size_t size = 0, digits = 0;
      for (char ch : line) {
        const int v = HexValue(ch);
        if (v < 0) break;
        if (++digits > 15) return Fail(Errorf("invalid chunk size"));
        size = size * 16 + static_cast<std::size_t>(v);
      }
      if (digits == 0 || (digits < line.size() && line[digits] != ';' && line[digits] != ' ' &&
                          line[digits] != '\t')) {
        return Fail(Errorf("invalid chunk size"));
      }
      if (size == 0) break;
      if (size > kMaxBodyBytes - std::min(body.size(), kMaxBodyBytes)) {
        return Fail(Errorf("the answer is larger than %d bytes", static_cast<long long>(kMaxBodyBytes)));
      }
      if (auto s = c.ReadExactly(body, size); !s) return s;
      if (auto s = c.ReadLine(line, kMaxHeaderLine); !s) return s;
      if (!line.empty()) return Fail(Errorf("malformed chunk end"));
    }
    std::size_t trailerBytes = 0;
    do {  // trailers
      if (auto s = c.ReadLine(line, kMaxHeaderLine); !s) return s;
      trailerBytes += line.size() + 2;
      if (trailerBytes > kMaxHeaderBytes) return Fail(Errorf("the answer's trailers are too large"));
    } while (!line.empty());
  } else if (contentLength) {
    body.reserve(*contentLength);
    if (auto s = c.ReadExactly(body, *contentLength); !s) return s;
  } else {
    closeDelimited = true;
    if (auto s = c.ReadToEnd(body, kMaxBodyBytes); !s) return s;
  }
  if (closeDelimited) keepAlive = false;
  if (gzip) {
    if (auto s = Gunzip(raw, response.Body); !s) return s;
    if (raw.capacity() > 8 * 1024 * 1024) std::string().swap(raw);
  }
  return {};
}

namespace {

// How long to wait before sending again a GET that got `response`; nothing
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

// Sleeps for `wait`, or until the caller gives up.
Status SleepUnlessCancelled(std::chrono::seconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (CancellationScope::Cancelled()) return Fail(Errorf("the call was cancelled by its caller"));
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100),
                                                       until - std::chrono::steady_clock::now()));
  }
  return {};
}

}  // namespace

Result<HttpResponse> HttpClient::Get(const std::string& pathAndQuery, const char* accept) {
  for (int retry = 0;; ++retry) {
    Result<HttpResponse> response = getOnce(pathAndQuery, accept);
    if (!response) return response;
    const std::optional<std::chrono::seconds> wait = RetryWait(*response);
    if (!wait || retry >= kMaxRetries) return response;
    if (Status slept = SleepUnlessCancelled(*wait); !slept) {
      return Fail(Errorf("Get %q: %s", handle_->displayBase + pathAndQuery, slept.error().Text()));
    }
  }
}

Result<HttpResponse> HttpClient::getOnce(const std::string& pathAndQuery, const char* accept) {
  Handle& h = *handle_;
  const std::string displayURL = h.displayBase + pathAndQuery;

  std::shared_ptr<const ExecCredential> used;
  if (h.exec) {
    auto cred = h.credentials->Get(*h.exec, h.clusterInfo);
    if (!cred) return Fail(Wrapf(cred.error(), "Get %q: getting credentials", displayURL));
    used = *cred;
    if (h.tls && !used->ClientCertificateData.empty() && !h.staticCert &&
        (used->ClientCertificateData != h.appliedCert || used->ClientKeyData != h.appliedKey)) {
      if (auto s = h.tls->SetClientCertificate(used->ClientCertificateData, used->ClientKeyData); !s) {
        return Fail(Wrapf(s.error(), "Get %q: getting credentials", displayURL));
      }
      h.appliedCert = used->ClientCertificateData;
      h.appliedKey = used->ClientKeyData;
      h.connection.reset();  // the next handshake presents the new certificate
    }
  }
  // A configured token or password wins over a plugin's token.
  const std::string& token =
      !h.bearer.empty() ? h.bearer : (used && !h.staticAuth ? used->Token : h.bearer);
  // A line break in a token would smuggle further headers into the request.
  if (!token.empty() && !IsValidHeaderValue(token)) {
    return Fail(Errorf("Get %q: invalid header field value for \"Authorization\"", displayURL));
  }

  std::string request;
  request.reserve(512 + pathAndQuery.size());
  ++requests_;
  for (int attempt = 0;; ++attempt) {
    const bool reused = h.connection != nullptr;
    if (!reused) {
      auto opened = Connection::Open(h.target, h.proxy, h.tls.get(), h.serverName, h.waits);
      if (!opened) return Fail(Errorf("Get %q: %s", displayURL, opened.error().Text()));
      h.connection = std::move(*opened);
    }
    request = "GET ";
    if (h.connection->ViaHTTPProxy()) request += h.absoluteBase;
    request += h.pathPrefix;
    request += pathAndQuery;
    request += " HTTP/1.1\r\nHost: ";
    request += h.hostHeader;
    request += "\r\nAccept: ";
    request += accept;
    request += "\r\n";
    request += h.fixedHeaders;
    if (h.connection->ViaHTTPProxy()) request += h.proxyAuthorization;
    if (!token.empty()) {
      request += "Authorization: Bearer ";
      request += token;
      request += "\r\n";
    }
    request += "\r\n";

    h.connection->MarkRequest();
    HttpResponse response;
    bool keepAlive = false;
    auto done = h.RoundTrip(request, response, keepAlive);
    if (done) {
      if (!keepAlive) h.connection.reset();
      // A refused plugin credential is dropped so the next request asks the plugin anew.
      if (response.Status == 401 && used) h.credentials->Invalidate(used);
      return response;
    }
    // A kept-alive connection the server closed before answering is retried
    // once on a fresh one; the request is a GET, so sending it again is safe.
    const bool retry = reused && attempt == 0 && !h.connection->ReceivedSinceRequest();
    h.connection.reset();
    if (!retry) return Fail(Errorf("Get %q: %s", displayURL, done.error().Text()));
  }
}

}  // namespace cbp::kube
