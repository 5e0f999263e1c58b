#include "plugin/framework/transport/tls_context.h"

#include <openssl/x509_vfy.h>

namespace cbp {
namespace {

// Chooses "h2" when the client offers it; otherwise no protocol at all.
int SelectH2(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
             unsigned int inLen, void*) {
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLen, kH2, sizeof kH2, in, inLen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

Result<SslCtxPtr> NewServerTlsContext(const ServerCertificate& cert,
                                      const std::vector<X509Ptr>& clientCAs) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Fail(OpenSslError("creating TLS context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx.get(), cert.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), cert.key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Fail(OpenSslError("loading the server certificate and key"));
  }

  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  for (const X509Ptr& ca : clientCAs) {
    if (X509_STORE_add_cert(store, ca.get()) != 1 || SSL_CTX_add_client_CA(ctx.get(), ca.get()) != 1) {
      return Fail(OpenSslError("adding a client certificate authority"));
    }
  }
  // Every certificate the host handed over is trusted as it is, whether or
  // not it is self-signed.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  // Resumed sessions must belong to this context; renegotiation is never
  // needed; a peer that drops the connection without close_notify is just
  // at its end.
  static const unsigned char kSessionContext[] = "cluster-backup-plugin";
  SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_alpn_select_cb(ctx.get(), SelectH2, nullptr);
  return ctx;
}

}  // namespace cbp
