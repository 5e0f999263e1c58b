// A small HTTP(S) server on the loopback interface for client tests: the
// test installs its handlers, the server records every request (target,
// headers, the client's port, so connections can be counted).
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_pki.h"

namespace cbp::kube::testing {

// What the server saw of one request.
struct SeenRequest {
  std::string target;  // path and query as sent
  int clientPort = 0;
  httplib::Headers headers;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class TestServer {
 public:
  using Routes = std::function<void(httplib::Server&)>;

  // Plain HTTP on `host` (127.0.0.1 or ::1).
  static std::unique_ptr<TestServer> Start(Routes routes, const std::string& host = "127.0.0.1");
  // HTTPS with the PKI's server certificate; with `requireClientCert` the
  // handshake demands a client certificate signed by the PKI's CA.
  static std::unique_ptr<TestServer> StartTls(const TestPki& pki, bool requireClientCert,
                                              Routes routes);
  ~TestServer();

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT" ("[::1]" for IPv6).
  std::string URL() const;
  int Port() const { return port_; }
  // Requests seen so far, in order.
  std::vector<SeenRequest> Requests() const;
  // Distinct client connections seen (by client port).
  std::size_t Connections() const;

 private:
  TestServer() = default;
  void Run(Routes routes, const std::string& host);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string scheme_, host_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

// A port on 127.0.0.1 where nothing listens (connections are refused).
int UnusedPort();

}  // namespace cbp::kube::testing
