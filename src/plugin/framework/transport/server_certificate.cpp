/*
 * Creates a self-signed TLS certificate with a fresh P-521 key, and converts certificates and keys
 * to and from PEM. GenerateServerCertificate fills an X509 step by step through the helpers, signs
 * it, and stores its DER bytes next to the key. ParseCertificatePool goes the other way and
 * collects the certificates found in a PEM text. OpenSSL failures during generation come back as
 * errors, while the PEM functions report failure through an empty result.
 */
#include "plugin/framework/transport/server_certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace cbp {
namespace {

// Copies the bytes, because the buffer belongs to the BIO and goes away with it.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// Adds extension `nid` with OpenSSL's text form `value` to `cert`.
Status AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, since it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return Fail(OpenSslError(Sprintf("building extension %s", value)));
  const int added = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores its own copy, so this one is freed whether or not adding worked.
  X509_EXTENSION_free(ext);
  if (added != 1) return Fail(OpenSslError("adding extension"));
  return {};
}

// A random serial number in [0, 2^128).
Status SetRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Fail(OpenSslError("drawing serial number"));
  BIGNUM* serial = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (serial == nullptr) return Fail(OpenSslError("drawing serial number"));
  // Writes into the certificate's own serial object and returns that same pointer, so `asn1` must
  // not be freed.
  ASN1_INTEGER* asn1 = BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
  BN_free(serial);
  if (asn1 == nullptr) return Fail(OpenSslError("setting serial number"));
  return {};
}

Status SetValidity(X509* cert, std::chrono::system_clock::time_point now) {
  // Starting before `now` keeps the certificate valid for a peer whose clock runs behind by up to
  // kCertBackdate.
  const std::time_t notBefore = std::chrono::system_clock::to_time_t(now - kCertBackdate);
  const std::time_t notAfter = std::chrono::system_clock::to_time_t(now + kCertLifetime);
  if (ASN1_TIME_set(X509_getm_notBefore(cert), notBefore) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert), notAfter) == nullptr) {
    return Fail(OpenSslError("setting validity"));
  }
  return {};
}

Status SetSubject(X509* cert) {
  // Points into the certificate, so the entries added below change it directly.
  X509_NAME* name = X509_get_subject_name(cert);
  const auto add = [name](const char* field, const char* value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value), -1, -1,
                                      0) == 1;
  };
  if (!add("O", kServerCertOrganization) || !add("CN", "localhost")) {
    return Fail(OpenSslError("setting subject"));
  }
  // Copies the name as it is now, so both entries must be in place before this call. Equal issuer
  // and subject make the certificate self-issued.
  if (X509_set_issuer_name(cert, name) != 1) return Fail(OpenSslError("setting issuer"));
  return {};
}

}  // namespace

Result<ServerCertificate> GenerateServerCertificate(std::chrono::system_clock::time_point now) {
  ServerCertificate out;
  out.key.reset(EVP_EC_gen("P-521"));
  if (!out.key) return Fail(OpenSslError("generating P-521 key"));
  out.cert.reset(X509_new());
  if (!out.cert) return Fail(OpenSslError("creating certificate"));
  X509* cert = out.cert.get();
  // Extensions are allowed only in version 3 certificates.
  if (X509_set_version(cert, X509_VERSION_3) != 1) return Fail(OpenSslError("setting version"));
  if (Status s = SetRandomSerial(cert); !s) return Fail(s.error());
  if (Status s = SetValidity(cert, now); !s) return Fail(s.error());
  if (Status s = SetSubject(cert); !s) return Fail(s.error());
  if (X509_set_pubkey(cert, out.key.get()) != 1) return Fail(OpenSslError("setting public key"));
  // CA:TRUE and keyCertSign let a peer use the certificate as its own trust root. The alternative
  // name is needed by clients that ignore CN when checking the host name.
  const std::pair<int, const char*> extensions[] = {
      {NID_key_usage, "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign"},
      {NID_ext_key_usage, "clientAuth,serverAuth"},
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_subject_alt_name, "DNS:localhost"},
  };
  for (const auto& [nid, value] : extensions) {
    if (Status added = AddExtension(cert, nid, value); !added) return Fail(added.error());
  }
  // Must follow every other change, because the signature covers all the fields set above.
  // X509_sign returns the signature's length, hence the test for <= 0.
  if (X509_sign(cert, out.key.get(), EVP_sha512()) <= 0) {
    return Fail(OpenSslError("signing certificate"));
  }
  // With a null pointer, i2d_X509 allocates the buffer itself, and the caller has to free it.
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  if (size <= 0) return Fail(OpenSslError("encoding certificate"));
  out.der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return out;
}

// Collects the certificates in `pem` in order. Blocks of other types and ones that do not decode
// are skipped without an error, so the result may be empty.
std::vector<X509Ptr> ParseCertificatePool(std::string_view pem) {
  std::vector<X509Ptr> pool;
  // The BIO reads `pem` in place without copying, so the text must stay valid until the loop ends.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return pool;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long size = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &size) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      // d2i_X509 moves the cursor past what it read; `data` keeps the start for the length check
      // and for freeing.
      const unsigned char* cursor = data;
      if (X509* cert = d2i_X509(nullptr, &cursor, size); cert != nullptr) {
        if (cursor == data + size) {
          pool.emplace_back(cert);
        } else {
          X509_free(cert);  // trailing bytes: not one certificate
        }
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  OpenSslErrors();  // the end of the input leaves a "no start line" error queued
  return pool;
}

std::string CertificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  return BioText(bio.get());
}

// No cipher or passphrase is given, so the key is written unencrypted and the text must be kept
// secret. Returns "" on failure.
std::string PrivateKeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {};
  }
  return BioText(bio.get());
}

}  // namespace cbp
