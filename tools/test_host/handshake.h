// The handshake line that the plugin writes on its standard output once its
// socket is ready: "core|app|network|address|protocol|cert[|multiplex]".
#pragma once

#include <string>
#include <string_view>

#include "util/base64.h"
#include "util/error.h"

namespace cbp::testhost {

// The only core protocol version, network and protocol the host speaks.
inline constexpr int kCoreProtocolVersion = 1;
inline constexpr std::string_view kHandshakeNetwork = "unix";
inline constexpr std::string_view kHandshakeProtocol = "grpc";
// How the sixth field carries the server certificate: standard base64
// without "=" padding (padding that is there must be exact).
inline constexpr Base64Options kCertificateBase64{.padding = Base64Padding::kWithout};

// The parsed handshake line.
struct Handshake {
  std::string raw;  // the line without its newline
  int coreVersion = 0, appVersion = 0;
  std::string network, address, protocol, serverCertB64;
  bool multiplexed = false;  // 7th field present and "true"
};

// Parses and checks one line (without its newline): exactly 6 or 7 fields,
// core version 1, an integer application version, network "unix", a
// non-empty address, protocol "grpc", and a sixth field that is empty or
// base64. Fails with the reason and the line.
Result<Handshake> ParseHandshakeLine(std::string_view line);

}  // namespace cbp::testhost
