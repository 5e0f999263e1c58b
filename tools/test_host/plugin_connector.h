// How the host reaches the plugin's gRPC server once it has read the
// handshake line. Every channel the host uses comes from a connector, so a
// connector that carries each channel over one shared, stream-multiplexed
// socket connection can take the place of the direct one.
#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <optional>
#include <string>

namespace cbp::testhost {

// The TLS material of one launch.
struct ChannelTls {
  std::string serverRootPem;  // the plugin's certificate from the handshake line: the only root
  std::string clientCertPem;  // our certificate and key; empty when the host sent none
  std::string clientKeyPem;
};

// The TLS server name the plugin's certificate is made out to.
inline constexpr const char* kPluginServerName = "localhost";

class PluginConnector {
 public:
  virtual ~PluginConnector() = default;

  // A new channel to the plugin; `withClientCert` = false presents no client
  // certificate. Each channel has its own connection.
  virtual std::shared_ptr<grpc::Channel> NewChannel(bool withClientCert) = 0;
};

// Dials "unix:<address>" for every channel: plaintext without `tls`, else
// TLS trusting only the plugin's certificate, for the name "localhost".
std::unique_ptr<PluginConnector> NewDirectConnector(std::string address,
                                                    std::optional<ChannelTls> tls);

}  // namespace cbp::testhost
