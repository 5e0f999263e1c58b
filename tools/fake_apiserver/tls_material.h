// The certificates of a TLS fake server: a CA generated at start, a server
// certificate for 127.0.0.1 and localhost, and client certificates on
// demand, all with ECDSA P-521 keys. Private keys never leave memory except
// through IssueClient's result.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "fake_apiserver/fake_apiserver.h"
#include "util/error.h"

namespace cbp::fake {

class TlsMaterial {
 public:
  // A new CA and a server certificate signed by it.
  static Result<TlsMaterial> Generate();

  // The CA certificate, PEM encoded.
  const std::string& CaPem() const { return caPem_; }

  // OpenSSL handles, owned by this object; valid while it lives.
  X509* CaCert() const { return caCert_.get(); }
  X509* ServerCert() const { return serverCert_.get(); }
  EVP_PKEY* ServerKey() const { return serverKey_.get(); }

  // A client certificate (with a new key) for `commonName`, signed by the CA.
  Result<ClientCertificate> IssueClient(const std::string& commonName) const;

 private:
  std::shared_ptr<EVP_PKEY> caKey_, serverKey_;
  std::shared_ptr<X509> caCert_, serverCert_;
  std::string caPem_;
};

}  // namespace cbp::fake
