#include "test_host/certificates.h"

#include <gtest/gtest.h>

#include "test_host/handshake.h"
#include "util/base64.h"

namespace cbp::testhost {
namespace {

TEST(CertificatesTest, HostClientCertificateConvertsBetweenDerAndPem) {
  auto cert = MakeHostClientCertificate();
  ASSERT_TRUE(cert.has_value()) << cert.error().Text();
  EXPECT_EQ(CertificateCommonName(cert->certDer).value_or("?"), "quarrow-host");
  EXPECT_TRUE(cert->keyPem.starts_with("-----BEGIN PRIVATE KEY-----"));
  // The form the handshake line carries (base64 DER without padding) turns
  // back into the PEM the certificate was written as.
  auto der = DecodeBase64(EncodeBase64(cert->certDer, kCertificateBase64), kCertificateBase64);
  ASSERT_TRUE(der.has_value());
  EXPECT_EQ(CertificateDerToPem(*der).value_or("?"), cert->certPem);
}

TEST(CertificatesTest, BytesThatAreNoCertificateAreRefused) {
  auto cert = MakeHostClientCertificate();
  ASSERT_TRUE(cert.has_value());
  const std::string cases[] = {"", "not a certificate", cert->certDer.substr(0, 40),
                               cert->certDer + "x"};
  for (const auto& der : cases) {
    EXPECT_FALSE(CertificateDerToPem(der).has_value()) << der.size() << " bytes";
  }
}

}  // namespace
}  // namespace cbp::testhost
