// The TLS settings of automatic mutual TLS.
#pragma once

#include <vector>

#include "plugin/framework/transport/server_certificate.h"
#include "util/error.h"
#include "util/openssl_handles.h"

namespace cbp {

// Server-side TLS settings: `cert` with its key, TLS 1.2 at least, a client
// certificate required and verified against `clientCAs` (each of them a
// trust anchor), "h2" chosen when the client offers it. With an empty
// `clientCAs` every handshake fails. Errors when the certificate or key
// cannot be loaded.
Result<SslCtxPtr> NewServerTlsContext(const ServerCertificate& cert,
                                      const std::vector<X509Ptr>& clientCAs);

}  // namespace cbp
