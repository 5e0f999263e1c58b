/*
 * Builds the handshake line from its fields.
 */
#include "plugin/framework/transport/handshake_line.h"

#include "util/base64.h"
#include "util/format.h"

namespace cbp {

std::string FormatHandshakeLine(const HandshakeLine& line) {
  // Without TLS the last field is empty but its separator stays: version 2 at /tmp/p.sock gives
  // "1|2|unix|/tmp/p.sock|grpc|".
  std::string out = Sprintf("%d|%d|%s|%s|%s|%s", kCoreProtocolVersion, line.appVersion,
                            line.network, line.address, line.protocol,
                            EncodeBase64(line.serverCertDer, {.padding = Base64Padding::kWithout}));
  if (line.multiplexField) out += Sprintf("|%v", true);
  return out + "\n";
}

}  // namespace cbp
