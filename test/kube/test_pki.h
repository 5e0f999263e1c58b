// A throw-away certificate authority for TLS tests: a CA, a server
// certificate for 127.0.0.1, ::1, localhost and a test host name, and
// client certificates on demand. Everything is PEM text.
#pragma once

#include <string>

namespace cbp::kube::testing {

struct KeyPair {
  std::string certPem, keyPem;
};

class TestPki {
 public:
  // A new CA and server certificate; the server certificate also names `extraDnsName`.
  explicit TestPki(const std::string& extraDnsName = "api.cluster.test");
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& CaPem() const { return ca_.certPem; }
  const KeyPair& Server() const { return server_; }
  // A client certificate for `commonName`, signed by the CA.
  KeyPair IssueClient(const std::string& commonName) const;

 private:
  struct Impl;
  Impl* impl_;
  KeyPair ca_, server_;
};

}  // namespace cbp::kube::testing
