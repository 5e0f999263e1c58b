// The one line the process writes on standard output to tell the host how
// to reach it.
#pragma once

#include <string>

namespace cbp {

// The fixed first field of the handshake line.
inline constexpr int kCoreProtocolVersion = 1;

// What the handshake line announces.
struct HandshakeLine {
  int appVersion = 0;            // the negotiated application protocol version
  std::string network = "unix";  // the socket's network
  std::string address;           // the socket's path
  std::string protocol = "grpc";
  std::string serverCertDer;     // the server certificate (DER); empty without TLS
  bool multiplexField = false;   // whether to append the seventh field "true"
};

// "1|<app>|<network>|<address>|<protocol>|<cert>" plus "|true" when asked,
// ending in "\n"; <cert> is the DER in base64 without padding, or empty.
std::string FormatHandshakeLine(const HandshakeLine& line);

}  // namespace cbp
