#include "plugin/core/action_client_config.h"

#include <memory>

#include "kube/api_client.h"
#include "kube/exec_plugin.h"

namespace cbp::core {

Result<kube::ClientConfig> LoadActionClientConfig(const FieldLogger& logger,
                                                  const kube::LoadOptions& options) {
  // A credential plugin's standard error is kept off the host's log stream
  // and logged at debug level instead.
  kube::SetExecStderrReceiver([logger](const std::string& command, const std::string& text) {
    logger.Debugf("credential plugin %s wrote on its standard error: %s", command, text);
  });
  Result<kube::ClientConfig> config = kube::LoadClientConfig(options);
  if (!config) return Fail(Error::Wrap(config.error(), "failed to get the Kubernete client config"));
  // The plugin serves call after call: each call's first connection is
  // kept for the next one.
  config->KeepConnection = true;
  // The typed client: checked here so that a configuration no client can be
  // made from fails the creation; every call then makes its own.
  if (Result<std::unique_ptr<kube::ApiClient>> client = kube::ApiClient::New(*config); !client) {
    return Fail(Error::Wrap(client.error(), "failed to create the client"));
  }
  return config;
}

}  // namespace cbp::core
