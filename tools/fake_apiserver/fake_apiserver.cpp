#include "fake_apiserver/fake_apiserver.h"

#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "fake_apiserver/api_handler.h"
#include "fake_apiserver/garbage_collector.h"
#include "fake_apiserver/gzip.h"
#include "fake_apiserver/kubeconfig_writer.h"
#include "fake_apiserver/object_store.h"
#include "fake_apiserver/resource_table.h"
#include "fake_apiserver/tls_material.h"

namespace cbp::fake {
namespace {

constexpr const char* kHost = "127.0.0.1";
// Each keep-alive connection holds a worker while it is open, so this is
// also how many clients can be connected at once without waiting.
constexpr int kWorkerThreads = 64;
constexpr int kListenBacklog = 1024;
constexpr const char* kKubeconfigUser = "fake-apiserver-user";

// The HTTP library listens with a tiny backlog; bursts of new connections
// (benchmarks open many at once) would wait for SYN retries. Listening
// again on the bound socket widens the queue.
template <typename Base>
class WideBacklogServer : public Base {
 public:
  using Base::Base;
  void WidenBacklog() { ::listen(this->svr_sock_, kListenBacklog); }
};

bool TokenEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Status ValidateFault(const std::string& path, const Fault& f) {
  if (path.empty() || path.front() != '/') {
    return Fail(Errorf("fault path %q must start with '/'", path));
  }
  if (f.status != 0 && (f.status < 400 || f.status > 599)) {
    return Fail(Errorf("fault for %q: status %d is not an error status (400-599)", path,
                       f.status));
  }
  if (f.latencyMs < 0 || f.afterRequests < 0) {
    return Fail(Errorf("fault for %q: latencyMs and afterRequests cannot be negative", path));
  }
  return {};
}

// The socket of the connection `req` came on. The HTTP library does not
// hand it out: with TLS it is the SSL object's; in the clear it is found
// among the process's descriptors by its two ends (local `port`, the
// client's port). -1 if not found.
int ConnectionSocket(const httplib::Request& req, int port) {
  if (req.ssl != nullptr) return SSL_get_fd(req.ssl);
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    int fd = -1;
    try {
      fd = std::stoi(it->path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in local{}, peer{};
    socklen_t n = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port) {
      continue;
    }
    n = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) == 0 &&
        ntohs(peer.sin_port) == req.remote_port) {
      return fd;
    }
  }
  return -1;
}

// Sends a TCP reset on `fd` now (SO_LINGER 0, then a disconnect, which
// aborts the connection) while the descriptor stays the HTTP library's: its
// write of the answer then fails and it closes the socket.
void ResetConnection(int fd) {
  const linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  connect(fd, &unspec, sizeof unspec);
}

// A gzip stream of 200 MiB of zeros (about 200 KiB), made once.
const std::string& GzipBomb() {
  static const std::string bomb = [] {
    std::string out;
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    const std::string zeros(1 << 20, '\0');
    std::string chunk(1 << 20, '\0');
    for (int k = 0; k < 200; ++k) {
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      zs.avail_in = static_cast<uInt>(zeros.size());
      do {
        zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
        zs.avail_out = static_cast<uInt>(chunk.size());
        deflate(&zs, k == 199 ? Z_FINISH : Z_NO_FLUSH);
        out.append(chunk.data(), chunk.size() - zs.avail_out);
      } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    return out;
  }();
  return bomb;
}

// Sends `bytes` on the connection of `req`, bypassing the HTTP library.
void SendRaw(const httplib::Request& req, int fd, std::string_view bytes) {
  if (req.ssl != nullptr) {
    SSL_write(const_cast<SSL*>(req.ssl), bytes.data(), static_cast<int>(bytes.size()));
  } else {
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
}

// Hands the body of `res` out in a content provider that stops halfway
// through, after the headers announced all of it (Content-Length, or
// chunked encoding without the last chunk): the library then drops the
// connection.
void TruncateBody(httplib::Response& res, bool chunked) {
  auto body = std::make_shared<const std::string>(std::move(res.body));
  res.body.clear();
  const std::size_t half = body->size() / 2;
  const std::string type = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");  // the provider sets it again
  if (chunked) {
    res.set_chunked_content_provider(type, [body, half](std::size_t, httplib::DataSink& sink) {
      if (half > 0) sink.write(body->data(), half);
      return false;
    });
    return;
  }
  res.set_content_provider(
      body->size(), type.c_str(),
      [body, half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset >= half) return false;
        sink.write(body->data() + offset, half - offset);
        return true;
      });
}

}  // namespace

std::string_view DisconnectName(Disconnect d) {
  switch (d) {
    case Disconnect::kNone:
      return "";
    case Disconnect::kReset:
      return "reset";
    case Disconnect::kResetInHeaders:
      return "reset-in-headers";
    case Disconnect::kTruncateBody:
      return "truncate-body";
    case Disconnect::kTruncateChunked:
      return "truncate-chunked";
    case Disconnect::kHugeLength:
      return "huge-length";
    case Disconnect::kGzipBomb:
      return "gzip-bomb";
  }
  return "";
}

Result<Disconnect> ParseDisconnect(std::string_view name) {
  for (Disconnect d : {Disconnect::kNone, Disconnect::kReset, Disconnect::kResetInHeaders,
                       Disconnect::kTruncateBody, Disconnect::kTruncateChunked,
                       Disconnect::kHugeLength, Disconnect::kGzipBomb}) {
    if (DisconnectName(d) == name) return d;
  }
  return Fail(Errorf("unknown disconnect %q (reset, reset-in-headers, truncate-body, "
                     "truncate-chunked, huge-length, gzip-bomb)",
                     name));
}

struct FakeApiServer::Impl {
  struct FaultState {
    Fault fault;
    long seen = 0;  // requests of the path since the fault was set
  };

  ServerOptions options;
  std::optional<ResourceTable> table;
  std::optional<ObjectStore> store;
  std::shared_mutex storeMu;  // reads share it, writes and collections hold it alone
  std::optional<TlsMaterial> tls;
  SSL_CTX* sslCtx = nullptr;  // the TLS listener's context (its counters); null in the clear
  std::unique_ptr<ApiHandler> handler;
  std::unique_ptr<GarbageCollector> collector;
  std::unique_ptr<httplib::Server> server;
  std::thread listener;
  int port = 0;
  bool stopped = false;
  std::mutex stopMu;
  // Injected latencies wait on this, so that stopping ends them at once
  // instead of waiting out a slow answer nobody needs any more.
  std::mutex latencyMu;
  std::condition_variable latencyCv;
  bool stopping = false;  // guarded by latencyMu

  std::atomic<long> total{0};
  mutable std::mutex countsMu;
  std::unordered_map<std::string, long> counts;
  std::unordered_map<std::string, long> methodCounts;      // key: method
  std::unordered_map<std::string, long> methodPathCounts;  // key: "METHOD path"

  std::mutex faultsMu;
  std::unordered_map<std::string, FaultState> faults;

  mutable std::mutex tokenMu;  // guards options.bearerToken, which SetBearerToken replaces

  std::atomic<bool> recording{false};
  mutable std::mutex recordMu;
  std::vector<RecordedRequest> recorded;

  void Serve(const httplib::Request& req, httplib::Response& res);
  ApiResponse Answer(const httplib::Request& req, Disconnect* disconnect);
  void BreakConnection(const httplib::Request& req, httplib::Response& res, Disconnect d) const;
  bool Authenticated(const httplib::Request& req) const;
  std::optional<Fault> FaultFor(const std::string& path, const std::string& method, bool hasContinue);
  void Stop();
};

void FakeApiServer::Impl::Serve(const httplib::Request& req, httplib::Response& res) {
  total.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(countsMu);
    ++counts[req.path];
    ++methodCounts[req.method];
    ++methodPathCounts[req.method + " " + req.path];
  }
  // Compression is decided here (gzip above a threshold, like real
  // servers); the HTTP library would otherwise compress every body, and a
  // second time ours. The request object is the library's own mutable one.
  const std::string acceptEncoding = req.get_header_value("Accept-Encoding");
  const bool gzip = AcceptsGzip(acceptEncoding);
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");

  Disconnect disconnect = Disconnect::kNone;
  ApiResponse r = Answer(req, &disconnect);
  if (recording.load(std::memory_order_relaxed)) {
    RecordedRequest rec{req.method, req.target, req.get_header_value("Accept"),
                        acceptEncoding, r.status};
    std::lock_guard<std::mutex> lock(recordMu);
    recorded.push_back(std::move(rec));
  }
  res.status = r.status;
  for (auto& [k, v] : r.headers) res.set_header(k, v);
  res.set_header("Content-Type", "application/json");
  if (gzip && r.body.size() >= options.gzipMinBytes) {
    if (auto z = GzipCompress(r.body)) {
      res.body = std::move(*z);
      res.set_header("Content-Encoding", "gzip");
      if (disconnect != Disconnect::kNone) BreakConnection(req, res, disconnect);
      return;
    }
  }
  res.body = std::move(r.body);
  if (disconnect != Disconnect::kNone) BreakConnection(req, res, disconnect);
}

void FakeApiServer::Impl::BreakConnection(const httplib::Request& req, httplib::Response& res,
                                          Disconnect d) const {
  if (d == Disconnect::kTruncateBody || d == Disconnect::kTruncateChunked) {
    TruncateBody(res, d == Disconnect::kTruncateChunked);
    return;
  }
  const int fd = ConnectionSocket(req, port);
  if (fd < 0) return;
  if (d == Disconnect::kHugeLength) {
    SendRaw(req, fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     "Content-Length: 1125899906842624\r\n\r\n{");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } else if (d == Disconnect::kGzipBomb) {
    const std::string& bomb = GzipBomb();
    SendRaw(req, fd, Sprintf("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             "Content-Encoding: gzip\r\nContent-Length: %d\r\n\r\n",
                             static_cast<long long>(bomb.size())) +
                         bomb);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } else if (d == Disconnect::kResetInHeaders) {
    SendRaw(req, fd, Sprintf("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Le",
                             res.status, res.status == 200 ? "OK" : "Error"));
    // Let the client read that much before the reset discards what is in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ResetConnection(fd);
}

ApiResponse FakeApiServer::Impl::Answer(const httplib::Request& req, Disconnect* disconnect) {
  if (!Authenticated(req)) return Unauthorized();
  if (std::optional<Fault> f = FaultFor(req.path, req.method, !req.get_param_value("continue").empty())) {
    if (f->expireContinue) return FaultResponse(410, f->message, req.path, req.method);
    *disconnect = f->disconnect;
    if (f->latencyMs > 0) {
      std::unique_lock<std::mutex> lock(latencyMu);
      latencyCv.wait_for(lock, std::chrono::milliseconds(f->latencyMs), [this] { return stopping; });
    }
    if (f->status != 0) {
      ApiResponse r = FaultResponse(f->status, f->message, req.path, req.method);
      if (f->retryAfterSeconds >= 0) r.headers.emplace_back("Retry-After", std::to_string(f->retryAfterSeconds));
      return r;
    }
    if (f->repeatFirstPage) {
      httplib::Params params = req.params;
      params.erase("continue");
      return handler->Get(req.path, params, req.get_header_value("Accept"));
    }
  }
  if (req.method == "GET" || req.method == "HEAD") {
    return handler->Get(req.path, req.params, req.get_header_value("Accept"));
  }
  if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
      req.method == "DELETE") {
    return handler->Write(req.method, req.path, req.get_header_value("Content-Type"), req.body, req.params);
  }
  return MethodNotAllowed();
}

bool FakeApiServer::Impl::Authenticated(const httplib::Request& req) const {
  std::string expected;
  {
    std::lock_guard<std::mutex> lock(tokenMu);
    expected = options.bearerToken;
  }
  if (expected.empty()) return true;
  const std::string auth = req.get_header_value("Authorization");
  if (auth.size() > 7 && strncasecmp(auth.c_str(), "bearer ", 7) == 0) {
    std::string_view token = std::string_view(auth).substr(7);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    if (TokenEquals(token, expected)) return true;
  }
  // A client certificate the handshake verified against our CA.
  if (req.ssl != nullptr) {
    X509* peer = SSL_get1_peer_certificate(req.ssl);
    const bool ok = peer != nullptr && SSL_get_verify_result(req.ssl) == X509_V_OK;
    X509_free(peer);
    if (ok) return true;
  }
  return false;
}

std::optional<Fault> FakeApiServer::Impl::FaultFor(const std::string& path,
                                                   const std::string& method, bool hasContinue) {
  std::lock_guard<std::mutex> lock(faultsMu);
  auto it = faults.find(path);
  if (it == faults.end()) return std::nullopt;
  if (!it->second.fault.method.empty() && it->second.fault.method != method) return std::nullopt;
  if (it->second.fault.expireContinue && !hasContinue) return std::nullopt;
  FaultState& s = it->second;
  ++s.seen;
  if (s.seen <= s.fault.afterRequests) return std::nullopt;
  if (s.fault.times > 0 && s.seen > s.fault.afterRequests + s.fault.times) return std::nullopt;
  return s.fault;
}

void FakeApiServer::Impl::Stop() {
  std::lock_guard<std::mutex> lock(stopMu);
  if (stopped) return;
  stopped = true;
  {
    std::lock_guard<std::mutex> latency(latencyMu);
    stopping = true;
  }
  latencyCv.notify_all();
  if (server) server->stop();
  if (listener.joinable()) listener.join();
  if (collector) collector->Stop();
}

Result<std::unique_ptr<FakeApiServer>> FakeApiServer::Start(ServerOptions options) {
  if (options.requireClientCert && !options.tls) {
    return Fail(Errorf("requireClientCert needs tls"));
  }
  if (options.port < 0 || options.port > 65535) {
    return Fail(Errorf("port %d is out of range", options.port));
  }
  for (const auto& [path, fault] : options.faults) {
    if (auto ok = ValidateFault(path, fault); !ok) return Fail(ok.error());
  }
  auto impl = std::make_unique<Impl>();
  auto table = ResourceTable::Build(std::move(options.resources));
  if (!table) return Fail(Wrapf(table.error(), "resource table"));
  impl->table = std::move(*table);
  auto store = ObjectStore::Load(*impl->table, options.objectFiles, options.objectDocuments);
  if (!store) return Fail(Wrapf(store.error(), "loading objects"));
  options.objectDocuments = {};  // the store holds its own copy
  impl->store = std::move(*store);
  for (const auto& [path, fault] : options.faults) impl->faults[path] = Impl::FaultState{fault, 0};
  impl->options = std::move(options);

  struct sigaction old {};
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
    signal(SIGPIPE, SIG_IGN);
  }

  Impl* self = impl.get();
  if (impl->options.tls) {
    auto material = TlsMaterial::Generate();
    if (!material) return Fail(Wrapf(material.error(), "generating certificates"));
    impl->tls = std::move(*material);
    const TlsMaterial* m = &*impl->tls;
    const bool require = impl->options.requireClientCert;
    auto server = std::make_unique<WideBacklogServer<httplib::SSLServer>>(
        [self, m, require](SSL_CTX& ctx) {
          if (SSL_CTX_use_certificate(&ctx, m->ServerCert()) != 1 ||
              SSL_CTX_use_PrivateKey(&ctx, m->ServerKey()) != 1 ||
              SSL_CTX_check_private_key(&ctx) != 1 ||
              SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) != 1 ||
              X509_STORE_add_cert(SSL_CTX_get_cert_store(&ctx), m->CaCert()) != 1 ||
              SSL_CTX_add_client_CA(&ctx, m->CaCert()) != 1) {
            return false;
          }
          // Client certificates are always asked for (one may stand in for
          // the bearer token) and must then chain to our CA; they are
          // mandatory only when required.
          SSL_CTX_set_verify(&ctx,
                             SSL_VERIFY_PEER | (require ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                             nullptr);
          // Sessions may be resumed: a server that asks for client
          // certificates must name the context its sessions belong to, or
          // a client's attempt to resume ends the handshake with an error.
          static constexpr unsigned char kSessionContext[] = "fake-apiserver";
          if (SSL_CTX_set_session_id_context(&ctx, kSessionContext,
                                             sizeof kSessionContext - 1) != 1) {
            return false;
          }
          self->sslCtx = &ctx;
          return true;
        });
    impl->server = std::move(server);
  } else {
    impl->server = std::make_unique<WideBacklogServer<httplib::Server>>();
  }
  httplib::Server& srv = *impl->server;
  if (!srv.is_valid()) return Fail(Errorf("cannot set up the %s server", self->tls ? "TLS" : "HTTP"));
  srv.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  srv.set_keep_alive_max_count(1000000);
  srv.set_keep_alive_timeout(10);
  srv.set_read_timeout(30);
  srv.set_write_timeout(60);
  srv.set_tcp_nodelay(true);
  // The library's default also sets SO_REUSEPORT, which lets a second server
  // bind a port that is in use and silently share its connections. Address
  // reuse alone still allows restarting on a port in TIME_WAIT.
  srv.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  auto serve = [self](const httplib::Request& req, httplib::Response& res) {
    self->Serve(req, res);
  };
  srv.Get(".*", serve);
  srv.Post(".*", serve);
  srv.Put(".*", serve);
  srv.Patch(".*", serve);
  srv.Delete(".*", serve);
  srv.Options(".*", serve);

  if (impl->options.port == 0) {
    impl->port = srv.bind_to_any_port(kHost);
    if (impl->port <= 0) return Fail(Errorf("cannot listen on %s", kHost));
  } else {
    if (!srv.bind_to_port(kHost, impl->options.port)) {
      return Fail(Errorf("cannot listen on %s:%d", kHost, impl->options.port));
    }
    impl->port = impl->options.port;
  }
  if (impl->tls) {
    static_cast<WideBacklogServer<httplib::SSLServer>&>(srv).WidenBacklog();
  } else {
    static_cast<WideBacklogServer<httplib::Server>&>(srv).WidenBacklog();
  }
  impl->handler = std::make_unique<ApiHandler>(*impl->table, *impl->store, impl->storeMu,
                                               Sprintf("%s:%d", kHost, impl->port));
  if (impl->options.garbageCollector) {
    impl->collector = std::make_unique<GarbageCollector>(
        *impl->table, *impl->store, impl->storeMu, impl->options.garbageCollectorGrace,
        impl->options.garbageCollectorInterval);
  }

  impl->listener = std::thread([&srv] { srv.listen_after_bind(); });
  // Stop must not race the listener's start, so wait until it runs.
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return std::unique_ptr<FakeApiServer>(new FakeApiServer(std::move(impl)));
}

FakeApiServer::FakeApiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeApiServer::~FakeApiServer() { Stop(); }

void FakeApiServer::Stop() { impl_->Stop(); }

std::string FakeApiServer::URL() const {
  return Sprintf("%s://%s:%d", impl_->tls ? "https" : "http", kHost, impl_->port);
}

int FakeApiServer::Port() const { return impl_->port; }

const std::string& FakeApiServer::CaPem() const {
  static const std::string kNone;
  return impl_->tls ? impl_->tls->CaPem() : kNone;
}

Result<ClientCertificate> FakeApiServer::IssueClientCertificate(
    const std::string& commonName) const {
  if (!impl_->tls) return Fail(Errorf("client certificates need a TLS server"));
  return impl_->tls->IssueClient(commonName);
}

Status FakeApiServer::WriteKubeconfig(const std::string& path,
                                      const std::string& currentNamespace) const {
  KubeconfigContent c;
  c.server = URL();
  c.caPem = CaPem();
  {
    std::lock_guard<std::mutex> lock(impl_->tokenMu);
    c.token = impl_->options.bearerToken;
  }
  c.ns = currentNamespace;
  if (impl_->tls && (impl_->options.requireClientCert || c.token.empty())) {
    auto cert = IssueClientCertificate(kKubeconfigUser);
    if (!cert) return Fail(cert.error());
    c.clientCertPem = std::move(cert->certPem);
    c.clientKeyPem = std::move(cert->keyPem);
  }
  return WriteKubeconfigFile(path, c);
}

long FakeApiServer::RequestCount(const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->countsMu);
  auto it = impl_->counts.find(path);
  return it == impl_->counts.end() ? 0 : it->second;
}

long FakeApiServer::RequestCount(const std::string& method, const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->countsMu);
  auto it = impl_->methodPathCounts.find(method + " " + path);
  return it == impl_->methodPathCounts.end() ? 0 : it->second;
}

long FakeApiServer::MethodRequestCount(const std::string& method) const {
  std::lock_guard<std::mutex> lock(impl_->countsMu);
  auto it = impl_->methodCounts.find(method);
  return it == impl_->methodCounts.end() ? 0 : it->second;
}

std::vector<CollectedObject> FakeApiServer::CollectedObjects() const {
  return impl_->collector ? impl_->collector->Collected() : std::vector<CollectedObject>{};
}

TlsCounters FakeApiServer::TlsCounts() const {
  TlsCounters c;
  if (SSL_CTX* ctx = impl_->sslCtx) {
    c.connections = SSL_CTX_sess_accept(ctx);
    c.handshakes = SSL_CTX_sess_accept_good(ctx);
    c.resumed = SSL_CTX_sess_hits(ctx);
  }
  return c;
}

long FakeApiServer::TotalRequests() const { return impl_->total.load(); }

void FakeApiServer::ResetCounters() {
  std::lock_guard<std::mutex> lock(impl_->countsMu);
  impl_->counts.clear();
  impl_->methodCounts.clear();
  impl_->methodPathCounts.clear();
  impl_->total.store(0);
}

void FakeApiServer::RecordRequests(bool on) {
  std::lock_guard<std::mutex> lock(impl_->recordMu);
  if (on) impl_->recorded.clear();
  impl_->recording.store(on);
}

std::vector<RecordedRequest> FakeApiServer::RecordedRequests() const {
  std::lock_guard<std::mutex> lock(impl_->recordMu);
  return impl_->recorded;
}

void FakeApiServer::SetFault(const std::string& path, Fault fault) {
  std::lock_guard<std::mutex> lock(impl_->faultsMu);
  if (fault.status == 0 && fault.latencyMs <= 0 && fault.disconnect == Disconnect::kNone &&
      !fault.repeatFirstPage && !fault.expireContinue) {
    impl_->faults.erase(path);
  } else {
    impl_->faults[path] = Impl::FaultState{std::move(fault), 0};
  }
}

Status FakeApiServer::RemoveResource(const std::string& group, const std::string& plural) {
  return impl_->handler->RemoveResource(group, plural);
}

void FakeApiServer::SetBearerToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(impl_->tokenMu);
  impl_->options.bearerToken = token;
}

}  // namespace cbp::fake
