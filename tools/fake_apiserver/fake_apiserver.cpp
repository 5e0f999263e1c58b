#include "fake_apiserver/fake_apiserver.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "fake_apiserver/api_handler.h"
#include "fake_apiserver/discovery.h"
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

}  // namespace

struct FakeApiServer::Impl {
  struct FaultState {
    Fault fault;
    long seen = 0;  // requests of the path since the fault was set
  };

  ServerOptions options;
  std::optional<ResourceTable> table;
  std::optional<ObjectStore> store;
  std::optional<TlsMaterial> tls;
  std::unique_ptr<ApiHandler> handler;
  std::unique_ptr<httplib::Server> server;
  std::thread listener;
  int port = 0;
  bool stopped = false;
  std::mutex stopMu;

  std::atomic<long> total{0};
  mutable std::mutex countsMu;
  std::unordered_map<std::string, long> counts;

  std::mutex faultsMu;
  std::unordered_map<std::string, FaultState> faults;

  void Serve(const httplib::Request& req, httplib::Response& res);
  ApiResponse Answer(const httplib::Request& req);
  bool Authenticated(const httplib::Request& req) const;
  std::optional<Fault> FaultFor(const std::string& path);
  void Stop();
};

void FakeApiServer::Impl::Serve(const httplib::Request& req, httplib::Response& res) {
  total.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(countsMu);
    ++counts[req.path];
  }
  // Compression is decided here (gzip above a threshold, like real
  // servers); the HTTP library would otherwise compress every body, and a
  // second time ours. The request object is the library's own mutable one.
  const bool gzip = AcceptsGzip(req.get_header_value("Accept-Encoding"));
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");

  ApiResponse r = Answer(req);
  res.status = r.status;
  for (auto& [k, v] : r.headers) res.set_header(k, v);
  res.set_header("Content-Type", "application/json");
  if (gzip && r.body.size() >= kGzipMinBytes) {
    if (auto z = GzipCompress(r.body)) {
      res.body = std::move(*z);
      res.set_header("Content-Encoding", "gzip");
      return;
    }
  }
  res.body = std::move(r.body);
}

ApiResponse FakeApiServer::Impl::Answer(const httplib::Request& req) {
  if (!Authenticated(req)) return Unauthorized();
  if (std::optional<Fault> f = FaultFor(req.path)) {
    if (f->latencyMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f->latencyMs));
    if (f->status != 0) return FaultResponse(f->status, f->message, req.path);
  }
  if (req.method != "GET" && req.method != "HEAD") return MethodNotAllowed();
  return handler->Get(req.path, req.params, req.get_header_value("Accept"));
}

bool FakeApiServer::Impl::Authenticated(const httplib::Request& req) const {
  if (options.bearerToken.empty()) return true;
  const std::string auth = req.get_header_value("Authorization");
  if (auth.size() > 7 && strncasecmp(auth.c_str(), "bearer ", 7) == 0) {
    std::string_view token = std::string_view(auth).substr(7);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    if (TokenEquals(token, options.bearerToken)) return true;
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

std::optional<Fault> FakeApiServer::Impl::FaultFor(const std::string& path) {
  std::lock_guard<std::mutex> lock(faultsMu);
  auto it = faults.find(path);
  if (it == faults.end()) return std::nullopt;
  FaultState& s = it->second;
  ++s.seen;
  if (s.seen <= s.fault.afterRequests) return std::nullopt;
  return s.fault;
}

void FakeApiServer::Impl::Stop() {
  std::lock_guard<std::mutex> lock(stopMu);
  if (stopped) return;
  stopped = true;
  if (server) server->stop();
  if (listener.joinable()) listener.join();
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
  auto store = ObjectStore::Load(*impl->table, options.objectFiles);
  if (!store) return Fail(Wrapf(store.error(), "loading objects"));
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
        [m, require](SSL_CTX& ctx) {
          if (SSL_CTX_use_certificate(&ctx, m->ServerCert()) != 1 ||
              SSL_CTX_use_PrivateKey(&ctx, m->ServerKey()) != 1 ||
              SSL_CTX_check_private_key(&ctx) != 1 ||
              SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) != 1 ||
              X509_STORE_add_cert(SSL_CTX_get_cert_store(&ctx), m->CACert()) != 1 ||
              SSL_CTX_add_client_CA(&ctx, m->CACert()) != 1) {
            return false;
          }
          // Client certificates are always asked for (one may stand in for
          // the bearer token) and must then chain to our CA; they are
          // mandatory only when required.
          SSL_CTX_set_verify(&ctx,
                             SSL_VERIFY_PEER | (require ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                             nullptr);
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
  impl->handler = std::make_unique<ApiHandler>(
      *impl->table, *impl->store,
      RenderDiscovery(*impl->table, Sprintf("%s:%d", kHost, impl->port)));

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

const std::string& FakeApiServer::CAPem() const {
  static const std::string kNone;
  return impl_->tls ? impl_->tls->CAPem() : kNone;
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
  c.caPem = CAPem();
  c.token = impl_->options.bearerToken;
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

long FakeApiServer::TotalRequests() const { return impl_->total.load(); }

void FakeApiServer::ResetCounters() {
  std::lock_guard<std::mutex> lock(impl_->countsMu);
  impl_->counts.clear();
  impl_->total.store(0);
}

void FakeApiServer::SetFault(const std::string& path, Fault fault) {
  std::lock_guard<std::mutex> lock(impl_->faultsMu);
  if (fault.status == 0 && fault.latencyMs <= 0) {
    impl_->faults.erase(path);
  } else {
    impl_->faults[path] = Impl::FaultState{std::move(fault), 0};
  }
}

}  // namespace cbp::fake
