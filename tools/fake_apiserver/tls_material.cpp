/*
 * Builds a small certificate chain in memory with OpenSSL: a self-signed CA, a loopback server
 * certificate, and client certificates on request. Generate has to make the CA first, because its
 * key signs the others; IssueClient later reads the stored CA key and certificate. Both get a
 * fresh key from NewKey, let MakeCert assemble and sign, and export through ToPem. A failed step
 * stops the chain and returns the text of OpenSSL's error queue.
 */
#include "fake_apiserver/tls_material.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace cbp::fake {
namespace {

constexpr const char* kCurve = "P-521";
constexpr long kValiditySeconds = 365L * 24 * 3600;
constexpr long kBackdateSeconds = 3600;  // tolerate clock skew between processes

// The pending OpenSSL error queue as text (and cleared).
std::string OpenSslErrors() {
  std::string out;
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so old entries
  // cannot show up in a later report.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

Error SslError(const char* what) { return Errorf("%s: %s", what, OpenSslErrors()); }

Result<std::shared_ptr<EVP_PKEY>> NewKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurve);
  if (!key) return Fail(SslError("generating an ECDSA key"));
  // The deleter releases the key when the last shared_ptr copy goes away.
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

enum class CertKind { kCa, kServer, kClient };

// `value` uses OpenSSL's configuration syntax, where a leading "critical," sets the critical flag.
// X509_add_ext stores its own copy, so `ext` is freed whether or not adding worked; -1 appends it
// at the end.
Status AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!ext) return Fail(SslError("building a certificate extension"));
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) return Fail(SslError("adding a certificate extension"));
  return {};
}

// A certificate for `key` named `commonName`, signed by `issuerKey` (and
// issued by `issuer`, or self-signed when `issuer` is null).
Result<std::shared_ptr<X509>> MakeCert(EVP_PKEY* key, const std::string& commonName,
                                       X509* issuer, EVP_PKEY* issuerKey, CertKind kind) {
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  if (!cert) return Fail(SslError("allocating a certificate"));
  X509* c = cert.get();
  // X.509 permits extensions in version 3 certificates only.
  X509_set_version(c, X509_VERSION_3);

  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // At most 127 bits, so the encoded integer stays positive and fits in 16 bytes; X.509 allows up
  // to 20.
  if (!serial || !BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(c))) {
    return Fail(SslError("making a serial number"));
  }
  // Both offsets count from now, so the validity period spans 365 days plus one hour.
  X509_gmtime_adj(X509_getm_notBefore(c), -kBackdateSeconds);
  X509_gmtime_adj(X509_getm_notAfter(c), kValiditySeconds);

  // This points into the certificate, so adding an entry edits the subject in place.
  X509_NAME* name = X509_get_subject_name(c);
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                  -1, 0)) {
    return Fail(SslError("setting the subject name"));
  }
  // The subject must be filled in before this, since a self-signed certificate reuses it as
  // issuer. Otherwise the issuer's subject is copied, which is what verifiers match when they
  // build the chain.
  if (!X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name) ||
      !X509_set_pubkey(c, key)) {
    return Fail(SslError("setting issuer and key"));
  }

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" is computed from the subject's public key and "keyid" is read from the issuer, so the
  // key must already be set on `c` when the extensions are built.
  X509V3_set_ctx(&ctx, issuer ? issuer : c, c, nullptr, nullptr, 0);
  struct Ext {
    int nid;
    const char* value;
  };
  std::vector<Ext> exts;
  switch (kind) {
    case CertKind::kCa:
      // The other two kinds use "keyid:always", which needs the subject key identifier set here;
      // dropping it would make issuing them fail.
      exts = {{NID_basic_constraints, "critical,CA:TRUE"},
              {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"},
              {NID_subject_key_identifier, "hash"}};
      break;
    case CertKind::kServer:
      // Clients check the address they dialled against the subject alternative names, so a server
      // reached under another name or address needs an entry here.
      exts = {{NID_basic_constraints, "critical,CA:FALSE"},
              {NID_key_usage, "critical,digitalSignature"},
              {NID_ext_key_usage, "serverAuth"},
              {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
              {NID_subject_key_identifier, "hash"},
              {NID_authority_key_identifier, "keyid:always"}};
      break;
    case CertKind::kClient:
      exts = {{NID_basic_constraints, "critical,CA:FALSE"},
              {NID_key_usage, "critical,digitalSignature"},
              {NID_ext_key_usage, "clientAuth"},
              {NID_subject_key_identifier, "hash"},
              {NID_authority_key_identifier, "keyid:always"}};
      break;
  }
  for (const Ext& e : exts) {
    if (auto ok = AddExtension(c, &ctx, e.nid, e.value); !ok) return Fail(ok.error());
  }
  // The signature covers all the fields set above, so it comes last; changing the certificate
  // afterwards would invalidate it.
  if (!X509_sign(c, issuerKey, EVP_sha512())) return Fail(SslError("signing a certificate"));
  return cert;
}

template <typename Write>
Result<std::string> ToPem(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // `write` takes a BIO* and returns nonzero on success, as OpenSSL's PEM writers do.
  if (!bio || !write(bio.get())) return Fail(SslError("writing PEM"));
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, so the bytes are copied out before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(len));
}

Result<std::string> CertPem(X509* cert) {
  return ToPem([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
}

}  // namespace

Result<TlsMaterial> TlsMaterial::Generate() {
  TlsMaterial m;
  auto caKey = NewKey();
  if (!caKey) return Fail(caKey.error());
  m.caKey_ = *caKey;
  // A null issuer together with the CA's own key makes this certificate self-signed.
  auto caCert = MakeCert(m.caKey_.get(), "fake-apiserver-ca", nullptr, m.caKey_.get(),
                         CertKind::kCa);
  if (!caCert) return Fail(caCert.error());
  m.caCert_ = *caCert;
  auto pem = CertPem(m.caCert_.get());
  if (!pem) return Fail(pem.error());
  m.caPem_ = *pem;

  auto serverKey = NewKey();
  if (!serverKey) return Fail(serverKey.error());
  m.serverKey_ = *serverKey;
  auto serverCert = MakeCert(m.serverKey_.get(), "fake-apiserver", m.caCert_.get(),
                             m.caKey_.get(), CertKind::kServer);
  if (!serverCert) return Fail(serverCert.error());
  m.serverCert_ = *serverCert;
  return m;
}

// Stores nothing in this object: the new key and certificate are freed on return, and the PEM text
// in the result is what remains.
Result<ClientCertificate> TlsMaterial::IssueClient(const std::string& commonName) const {
  if (commonName.empty()) return Fail(Errorf("a client certificate needs a common name"));
  auto key = NewKey();
  if (!key) return Fail(key.error());
  auto cert = MakeCert(key->get(), commonName, caCert_.get(), caKey_.get(), CertKind::kClient);
  if (!cert) return Fail(cert.error());
  ClientCertificate out;
  auto certPem = CertPem(cert->get());
  if (!certPem) return Fail(certPem.error());
  auto keyPem = ToPem([&](BIO* b) {
    // The null cipher writes the key unencrypted, so loading it takes no passphrase.
    return PEM_write_bio_PrivateKey(b, key->get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!keyPem) return Fail(keyPem.error());
  out.certPem = std::move(*certPem);
  out.keyPem = std::move(*keyPem);
  return out;
}

}  // namespace cbp::fake
