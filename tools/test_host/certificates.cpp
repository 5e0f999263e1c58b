/*
 * Creates self-signed ECDSA certificates with OpenSSL and reads basic facts back from DER bytes.
 * Creation fills one X509 object step by step, signs it last, and copies it out as PEM and DER
 * together with its key. The reading functions share one strict parser that accepts exactly one
 * certificate. OpenSSL objects are held by smart pointers, so an early return on failure frees
 * them, and failures carry text taken from OpenSSL's error queue.
 */
#include "test_host/certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace cbp::testhost {
namespace {

// Taking the free function as a template argument leaves the deleter without state, so no function
// pointer has to be stored or passed for each object.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// The text of the most recent OpenSSL error, or "unknown error".
std::string OpenSslError() {
  // ERR_get_error takes the earliest entry in this thread's queue. The rest is cleared so that a
  // later failure does not report a leftover from this one.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Error SslFail(const char* what) { return Errorf("%s: %s", what, OpenSslError()); }

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied while the BIO is still alive.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// Builds the extension from OpenSSL's configuration syntax, where a leading "critical," marks it
// critical. The certificate is passed as both issuer and subject because it is self-signed.
// X509_add_ext stores a copy, so ext still owns its object and frees it on return.
Status AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return Fail(
        Errorf("adding certificate extension %s=%s: %s", OBJ_nid2sn(nid), value, OpenSslError()));
  }
  return {};
}

}  // namespace

Result<Certificate> MakeSelfSignedCertificate(const CertificateRequest& request) {
  int curve = request.curveNid != 0 ? request.curveNid : NID_secp521r1;
  PKeyPtr key(EVP_EC_gen(OBJ_nid2sn(curve)));
  if (!key) return Fail(SslFail("generating ECDSA key"));

  X509Ptr cert(X509_new());
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows the extensions
  // added below.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return Fail(SslFail("new certificate"));

  // A random 128-bit serial number.
  unsigned char serialBytes[16];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) return Fail(SslFail("serial number"));
  // With the top bit clear, the positive ASN.1 integer fits in 16 bytes; otherwise DER would need
  // a leading zero byte. A first byte of 0xf3 becomes 0x73.
  serialBytes[0] &= 0x7f;
  BnPtr serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return Fail(SslFail("serial number"));
  }
  // Starting 30 seconds in the past lets a peer whose clock runs slightly behind accept the new
  // certificate at once.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()),
                       static_cast<long>(request.validHours) * 3600)) {
    return Fail(SslFail("validity"));
  }
  // This name belongs to the certificate and is edited in place, so it must not be freed. The
  // issuer is copied from it, so the common name has to be added first.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(request.commonName.c_str()),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return Fail(SslFail("subject"));
  }

  if (auto s = AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE"); !s) {
    return Fail(s.error());
  }
  if (auto s = AddExtension(cert.get(), NID_key_usage,
                            "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign");
      !s) {
    return Fail(s.error());
  }
  // With both flags set this becomes "clientAuth,serverAuth"; with neither, the extension is left
  // out entirely.
  std::string eku;
  if (request.clientAuth) eku = "clientAuth";
  if (request.serverAuth) eku += eku.empty() ? "serverAuth" : ",serverAuth";
  if (!eku.empty()) {
    if (auto s = AddExtension(cert.get(), NID_ext_key_usage, eku); !s) return Fail(s.error());
  }
  if (!request.dnsNames.empty()) {
    std::string san;
    // Two names a and b give "DNS:a,DNS:b", the list form that OpenSSL's configuration syntax
    // expects.
    for (const auto& dns : request.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
    if (auto s = AddExtension(cert.get(), NID_subject_alt_name, san); !s) return Fail(s.error());
  }
  // The signature covers everything set above, so any change to the certificate has to come before
  // this line. Success returns the signature's size, not 1, hence the test against 0.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Fail(SslFail("signing"));

  Certificate out;
  BioPtr certBio(BIO_new(BIO_s_mem())), keyBio(BIO_new(BIO_s_mem()));
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return Fail(SslFail("writing PEM"));
  }
  out.certPem = BioText(certBio.get());
  out.keyPem = BioText(keyBio.get());
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, and it has to be released with
  // OPENSSL_free once copied.
  int derLen = i2d_X509(cert.get(), &der);
  if (derLen <= 0) return Fail(SslFail("writing DER"));
  out.certDer.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(derLen));
  OPENSSL_free(der);
  return out;
}

Result<Certificate> MakeHostClientCertificate() {
  CertificateRequest request;
  request.commonName = "quarrow-host";
  request.clientAuth = true;
  request.curveNid = NID_secp521r1;
  auto cert = MakeSelfSignedCertificate(request);
  if (!cert) return Fail(Wrapf(cert.error(), "making the host's client certificate"));
  return cert;
}

namespace {

Result<X509Ptr> ParseDer(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves p past the bytes it used. If 3 more bytes follow the certificate, p ends 3
  // short of the end and the check below refuses the input.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Fail(SslFail("parsing DER certificate"));
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Fail(
        Errorf("parsing DER certificate: %d trailing bytes",
               static_cast<long long>(der.data() + der.size() - reinterpret_cast<const char*>(p))));
  }
  return cert;
}

}  // namespace

Result<std::string> CertificateDerToPem(std::string_view der) {
  auto cert = ParseDer(der);
  if (!cert) return Fail(cert.error());
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert->get()) != 1) {
    return Fail(SslFail("writing PEM"));
  }
  return BioText(bio.get());
}

Result<std::string> CertificateCommonName(std::string_view der) {
  auto cert = ParseDer(der);
  if (!cert) return Fail(cert.error());
  char buf[256];
  int len = X509_NAME_get_text_by_NID(X509_get_subject_name(cert->get()), NID_commonName, buf,
                                      sizeof buf);
  if (len < 0) return Fail(Errorf("certificate has no common name"));
  return std::string(buf, static_cast<std::size_t>(len));
}

}  // namespace cbp::testhost
