// Self-signed ECDSA certificates made in memory: the host's client
// certificate, and the server certificate of test plugins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace cbp::testhost {

// What to put into a new self-signed certificate.
struct CertificateRequest {
  std::string commonName;
  std::vector<std::string> dnsNames;  // subject alternative names
  bool clientAuth = false;            // extended key usage entries
  bool serverAuth = false;
  int curveNid = 0;           // OpenSSL curve id; 0 = P-521
  int validHours = 24 * 365;  // from 30 seconds ago
};

// A certificate with its private key.
struct Certificate {
  std::string certPem;  // one "CERTIFICATE" block
  std::string keyPem;   // the private key, PKCS#8 "PRIVATE KEY" block
  std::string certDer;  // the certificate's DER bytes
};

// Makes a fresh key and a self-signed CA certificate for it (key usage for
// signing and key agreement, the requested extended key usages).
Result<Certificate> MakeSelfSignedCertificate(const CertificateRequest& request);

// The host's client certificate: ECDSA P-521, CN "quarrow-host", client auth.
Result<Certificate> MakeHostClientCertificate();

// Converts DER certificate bytes to one PEM "CERTIFICATE" block; fails when
// the bytes are not a certificate.
Result<std::string> CertificateDerToPem(std::string_view der);

// The subject common name of a DER certificate (for checks in tests).
Result<std::string> CertificateCommonName(std::string_view der);

}  // namespace cbp::testhost
