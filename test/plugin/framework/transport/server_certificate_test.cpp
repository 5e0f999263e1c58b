/*
 * Generates certificates and inspects them through OpenSSL, field by field, then reads PEM text
 * back into a certificate pool. One test fixes the clock and parses the certificate from its DER
 * form, so that exact values can be compared. Others check that serial numbers differ and that
 * OpenSSL's own chain verification accepts the result for both ends of a connection. The pool test
 * feeds mixed PEM text to the parser and counts what survives.
 */
#include "plugin/framework/transport/server_certificate.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace cbp {
namespace {

using std::chrono::system_clock;

// The certificate as a reader would see it: parsed back from its DER.
X509Ptr FromDer(const std::string& der) {
  // d2i_X509 moves p past the bytes it consumed, so a separate pointer is needed. The check below
  // then proves that the certificate fills the whole string with nothing after it.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(der.data()) + der.size());
  return cert;
}

std::time_t AsTimeT(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  // timegm reads the broken-down time as UTC, which is what ASN1_TIME_to_tm yields; mktime would
  // shift the result by the local time zone.
  return ::timegm(&tm);
}

std::vector<std::string> NameEntries(X509_NAME* name, int nid) {
  std::vector<std::string> out;
  // The search begins after the given index, so -1 includes the first entry and passing i
  // continues behind the last match. A negative result ends the loop, which leaves the list empty
  // when the name has no such entry.
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<std::size_t>(ASN1_STRING_length(data)));
  }
  return out;
}

TEST(ServerCertificateTest, EveryFieldOfTheLocalhostCertificate) {
  // A fixed whole second makes both validity bounds computable, since certificate times hold no
  // fractions.
  const system_clock::time_point now = system_clock::from_time_t(1700000000);
  Result<ServerCertificate> made = GenerateServerCertificate(now);
  ASSERT_TRUE(made) << made.error().Text();
  X509Ptr cert = FromDer(made->der);
  ASSERT_TRUE(cert);

  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);

  // Subject: CN localhost and exactly one organization; self-issued.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  EXPECT_EQ(NameEntries(subject, NID_commonName), std::vector<std::string>{"localhost"});
  EXPECT_EQ(NameEntries(subject, NID_organizationName),
            std::vector<std::string>{kServerCertOrganization});
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);

  // Validity: 30 seconds before the start to 262980 hours after it.
  EXPECT_EQ(AsTimeT(X509_get0_notBefore(cert.get())), 1700000000 - 30);
  // 262980 hours are 946728000 seconds, or 30 years of 365.25 days. The sum, 2646728000, exceeds a
  // signed 32-bit integer, hence the LL suffixes.
  EXPECT_EQ(AsTimeT(X509_get0_notAfter(cert.get())), 1700000000LL + 262980LL * 3600);

  // SAN: only the DNS name localhost.
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  // X509_get_ext_d2i returns null when the extension is absent or occurs more than once. Otherwise
  // the caller owns the decoded copy and frees it.
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* san = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(san->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(san->d.dNSName))),
            "localhost");
  GENERAL_NAMES_free(names);

  // Key usage, exactly these four.
  EXPECT_EQ(X509_get_key_usage(cert.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT |
                                  KU_KEY_CERT_SIGN));

  // Extended key usage: client authentication, then server authentication.
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_client_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_server_auth);
  EXTENDED_KEY_USAGE_free(eku);

  // Basic constraints present, a CA.
  auto* basic = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert.get(), NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(basic, nullptr);
  EXPECT_NE(basic->ca, 0);
  BASIC_CONSTRAINTS_free(basic);

  // ECDSA on P-521, and the certificate is signed with its own key.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  char group[64] = {};
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "secp521r1");
  // The first check proves the signature matches the public key in the certificate; the next
  // proves that the private key handed out beside it belongs to the same pair.
  EXPECT_EQ(X509_verify(cert.get(), key), 1);
  EXPECT_EQ(EVP_PKEY_eq(key, made->key.get()), 1);
}

TEST(ServerCertificateTest, SerialIsRandomBelowTwoToThe128) {
  std::vector<std::string> serials;
  for (int i = 0; i < 4; ++i) {
    Result<ServerCertificate> made = GenerateServerCertificate(system_clock::now());
    ASSERT_TRUE(made);
    // The serial number is borrowed from the certificate, but the BIGNUM is a new object that this
    // loop frees, as it does the hex text.
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(made->cert.get()), nullptr);
    EXPECT_FALSE(BN_is_negative(serial));
    // At most 128 significant bits is the same as a value below 2^128; the number may well be
    // shorter.
    EXPECT_LE(BN_num_bits(serial), 128);
    char* hex = BN_bn2hex(serial);
    serials.emplace_back(hex);
    OPENSSL_free(hex);
    BN_free(serial);
  }
  // std::unique drops only adjacent repeats, so the sort comes first. An unchanged end means that
  // all four serials differ.
  std::sort(serials.begin(), serials.end());
  EXPECT_EQ(std::unique(serials.begin(), serials.end()), serials.end());
}

TEST(ServerCertificateTest, VerifiesForServerAndClientUseWhenTrusted) {
  Result<ServerCertificate> made = GenerateServerCertificate(system_clock::now());
  ASSERT_TRUE(made);
  for (int purpose : {X509_PURPOSE_SSL_SERVER, X509_PURPOSE_SSL_CLIENT}) {
    X509_STORE* store = X509_STORE_new();
    // The certificate is both the anchor in the store and the one being verified, which works
    // because it is self-issued. The store holds its own reference, so freeing it leaves
    // made->cert valid.
    X509_STORE_add_cert(store, made->cert.get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, made->cert.get(), nullptr);
    X509_STORE_CTX_set_purpose(ctx, purpose);
    // A length of 0 tells OpenSSL to take the host name as a NUL-terminated string. Verification
    // then also requires the certificate to name localhost.
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "localhost", 0);
    EXPECT_EQ(X509_verify_cert(ctx), 1)
        << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
  }
}

TEST(CertificatePoolTest, KeepsOnlyParsableCertificateBlocks) {
  Result<ServerCertificate> a = GenerateServerCertificate(system_clock::now());
  Result<ServerCertificate> b = GenerateServerCertificate(system_clock::now());
  ASSERT_TRUE(a && b);
  const std::string pemA = CertificatePem(a->cert.get());
  const std::string pemB = CertificatePem(b->cert.get());
  // Has the right BEGIN and END lines, but its body does not parse as a certificate, so it reaches
  // the parser's skip path and not the PEM scan's.
  const std::string junk = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";

  struct Case {
    std::string name;
    std::string pem;
    std::size_t want;
  };
  const Case cases[] = {
      {"two certificates with a key and text between", "intro\n" + pemA + PrivateKeyPem(a->key.get()) + "x\n" + pemB, 2},
      {"unparsable certificate block skipped", junk + pemB, 1},
      {"empty", "", 0},
      {"no PEM at all", "not a certificate", 0},
      {"only a key", PrivateKeyPem(a->key.get()), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseCertificatePool(c.pem).size(), c.want) << c.name;
  }
  // The counts above do not show which certificates were kept; this checks that they are the same
  // ones, in the order of the text.
  const auto pool = ParseCertificatePool(pemA + pemB);
  ASSERT_EQ(pool.size(), 2u);
  EXPECT_EQ(X509_cmp(pool[0].get(), a->cert.get()), 0);
  EXPECT_EQ(X509_cmp(pool[1].get(), b->cert.get()), 0);
}

}  // namespace
}  // namespace cbp
