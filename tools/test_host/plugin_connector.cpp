/*
 * Opens gRPC channels to a Unix socket, in plaintext or with TLS that trusts one given root, and
 * hands them out behind the PluginConnector interface.
 */
#include "test_host/plugin_connector.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

namespace cbp::testhost {
namespace {

class DirectConnector : public PluginConnector {
 public:
  DirectConnector(std::string address, std::optional<ChannelTls> tls)
      : target_("unix:" + address), tls_(std::move(tls)) {}

  std::shared_ptr<grpc::Channel> NewChannel(bool withClientCert) override {
    grpc::ChannelArguments args;
    // A channel of its own connection: a refused TLS handshake on one
    // channel must not be shared with, or masked by, another.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // Without TLS material `withClientCert` has no effect.
    if (!tls_) {
      return grpc::CreateCustomChannel(target_, grpc::InsecureChannelCredentials(), args);
    }
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = tls_->serverRootPem;
    // If the host made no client certificate, both PEM strings are empty and this leaves the
    // options at their defaults.
    if (withClientCert) {
      ssl.pem_cert_chain = tls_->clientCertPem;
      ssl.pem_private_key = tls_->clientKeyPem;
    }
    // The target is a socket path, not a host name, so the name to check against the certificate
    // has to be set here.
    args.SetSslTargetNameOverride(kPluginServerName);
    return grpc::CreateCustomChannel(target_, grpc::SslCredentials(ssl), args);
  }

 private:
  std::string target_;
  std::optional<ChannelTls> tls_;
};

}  // namespace

std::unique_ptr<PluginConnector> NewDirectConnector(std::string address,
                                                    std::optional<ChannelTls> tls) {
  return std::make_unique<DirectConnector>(std::move(address), std::move(tls));
}

}  // namespace cbp::testhost
