/*
 * Builds a small certificate chain in memory with OpenSSL: a self-signed P-256 CA, then server and
 * client certificates signed with its key. Each certificate gets a new key, an unsigned body from
 * NewCert, its extensions and then its signature, which comes last because it covers all the rest.
 * The CA's key and certificate stay alive in Impl so that IssueClient can sign later; the other
 * certificates are freed once their PEM copies exist.
 */
#include "test_pki.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace cbp::kube::testing {
namespace {

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("EC key generation failed");
  return key;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied before BIO_free.
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies what some values are derived from: "hash" is computed from the subject's
  // public key, which NewCert has already set.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("bad certificate extension");
  // X509_add_ext appends a copy (-1 means at the end), so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer, long serial) {
  X509* cert = X509_new();
  // Versions are encoded from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Validity starts an hour in the past, so a slightly slow clock still accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate names itself, as a self-signed CA must.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

}  // namespace

struct TestPki::Impl {
  EVP_PKEY* caKey = nullptr;
  X509* caCert = nullptr;
  ~Impl() {
    X509_free(caCert);
    EVP_PKEY_free(caKey);
  }
};

TestPki::TestPki(const std::string& extraDnsName) : impl_(new Impl) {
  impl_->caKey = NewKey();
  impl_->caCert = NewCert(impl_->caKey, "test CA", nullptr, 1);
  AddExt(impl_->caCert, impl_->caCert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(impl_->caCert, impl_->caCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(impl_->caCert, impl_->caCert, NID_subject_key_identifier, "hash");
  X509_sign(impl_->caCert, impl_->caKey, EVP_sha256());
  ca_ = {CertPem(impl_->caCert), KeyPem(impl_->caKey)};

  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, "test server", impl_->caCert, 2);
  AddExt(cert, impl_->caCert, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert, impl_->caCert, NID_ext_key_usage, "serverAuth");
  const std::string san = "IP:127.0.0.1,IP:::1,DNS:localhost,DNS:" + extraDnsName;
  AddExt(cert, impl_->caCert, NID_subject_alt_name, san.c_str());
  X509_sign(cert, impl_->caKey, EVP_sha256());
  server_ = {CertPem(cert), KeyPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
}

TestPki::~TestPki() { delete impl_; }

KeyPair TestPki::IssueClient(const std::string& commonName) const {
  // Incremented before use and shared by every TestPki in the process: the first client gets 101,
  // apart from the CA's 1 and the server's 2.
  static long serial = 100;
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, commonName, impl_->caCert, ++serial);
  AddExt(cert, impl_->caCert, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert, impl_->caCert, NID_ext_key_usage, "clientAuth");
  X509_sign(cert, impl_->caKey, EVP_sha256());
  KeyPair pair{CertPem(cert), KeyPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return pair;
}

}  // namespace cbp::kube::testing
