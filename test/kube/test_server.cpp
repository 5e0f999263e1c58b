/*
 * Runs a real httplib server on its own thread so that client tests can reach it over a socket.
 * The two factories build a plain or a TLS server and hand it to Run, which installs the recorder
 * and the routes, binds a free port and returns once the listener is up. Server threads append to
 * the request log while the test reads it, so both sides take the same mutex.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace cbp::kube::testing {
namespace {

X509* ParseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

EVP_PKEY* ParseKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

}  // namespace

std::unique_ptr<TestServer> TestServer::Start(Routes routes, const std::string& host) {
  std::unique_ptr<TestServer> s(new TestServer());
  s->scheme_ = "http";
  s->server_ = std::make_unique<httplib::Server>();
  s->Run(std::move(routes), host);
  return s;
}

std::unique_ptr<TestServer> TestServer::StartTls(const TestPki& pki, bool requireClientCert,
                                                 Routes routes) {
  std::unique_ptr<TestServer> s(new TestServer());
  s->scheme_ = "https";
  X509* cert = ParseCert(pki.Server().certPem);
  EVP_PKEY* key = ParseKey(pki.Server().keyPem);
  X509_STORE* store = nullptr;
  if (requireClientCert) {
    store = X509_STORE_new();
    X509* ca = ParseCert(pki.CaPem());
    X509_STORE_add_cert(store, ca);
    // X509_STORE_add_cert takes its own reference, so this one must be released.
    X509_free(ca);
  }
  s->server_ = std::make_unique<httplib::SSLServer>(cert, key, store);
  // The TLS context holds its own references to cert and key but takes over store, which is
  // therefore not freed here.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!s->server_->is_valid()) throw std::runtime_error("TLS server setup failed");
  s->Run(std::move(routes), "127.0.0.1");
  return s;
}

void TestServer::Run(Routes routes, const std::string& host) {
  host_ = host;
  // High limits keep the server from closing a busy connection, so Connections() reflects how the
  // client reuses them.
  server_->set_keep_alive_max_count(100000);
  server_->set_keep_alive_timeout(30);
  server_->set_tcp_nodelay(true);
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mu_);
    seen_.push_back({req.target, req.remote_port, req.headers});
    return httplib::Server::HandlerResponse::Unhandled;
  });
  routes(*server_);
  // Binding before the thread starts makes port_ known, and lets a failure throw, on the caller's
  // thread.
  port_ = server_->bind_to_any_port(host);
  if (port_ <= 0) throw std::runtime_error("cannot bind the test server");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestServer::URL() const {
  const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return scheme_ + "://" + host + ":" + std::to_string(port_);
}

std::vector<SeenRequest> TestServer::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::size_t TestServer::Connections() const {
  std::lock_guard lock(mu_);
  // Requests from ports 50001, 50001 and 50002 count as two connections; one that sent no request
  // is not counted.
  std::set<int> ports;
  for (const auto& r : seen_) ports.insert(r.clientPort);
  return ports.size();
}

int UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays zero from the initializer, so bind picks a free port, which getsockname then
  // reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound but never listening: the port refuses connections until reused
  return ntohs(addr.sin_port);
}

}  // namespace cbp::kube::testing
