// The client configuration every action makes its clients from.
#pragma once

#include "kube/client_config.h"
#include "plugin/framework/logger.h"
#include "util/error.h"

namespace cbp::core {

// The client configuration of an action, loaded by the standard rules
// (falling back to the in-cluster configuration) and checked by making a
// client from it; a credential plugin's standard error is logged at debug
// level.
Result<kube::ClientConfig> LoadActionClientConfig(const FieldLogger& logger,
                                                  const kube::LoadOptions& options);

}  // namespace cbp::core
