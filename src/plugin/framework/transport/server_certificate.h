// The certificates of automatic mutual TLS: the server certificate that the
// process makes for itself at every start, and the host's client
// certificates that it trusts.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/openssl_handles.h"

namespace cbp {

// The organization named in the server certificate's subject.
inline constexpr const char* kServerCertOrganization = "Quarrow plugin host";

// How long before the start a server certificate becomes valid, and how
// long after it it stays valid (30 years of 365.25 days).
inline constexpr std::chrono::seconds kCertBackdate{30};
inline constexpr std::chrono::hours kCertLifetime{262980};

// A certificate together with its private key. Kept in memory only.
struct ServerCertificate {
  X509Ptr cert;
  EvpPkeyPtr key;
  std::string der;  // the certificate's DER form
};

// A fresh self-signed certificate for "localhost" with a new ECDSA P-521
// key: random serial below 2^128, subject CN "localhost" and the fixed
// organization, SAN DNS "localhost", valid from `now` - 30 s to `now` +
// 262980 h, key usage digital signature, key encipherment, key agreement
// and certificate signing, extended key usage client then server
// authentication, a CA. Signed with SHA-512.
Result<ServerCertificate> GenerateServerCertificate(std::chrono::system_clock::time_point now);

// The certificates of every PEM block of type "CERTIFICATE" in `pem` that
// parses; other blocks and unparsable certificates are skipped.
std::vector<X509Ptr> ParseCertificatePool(std::string_view pem);

// `cert` as a PEM "CERTIFICATE" block.
std::string CertificatePem(X509* cert);

// `key` as a PEM "PRIVATE KEY" block (PKCS #8, unencrypted). For tests and
// tools that play the host's part.
std::string PrivateKeyPem(EVP_PKEY* key);

}  // namespace cbp
