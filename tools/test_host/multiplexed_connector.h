// A connector that carries every channel over one stream-multiplexed
// connection to the plugin's socket, as a host does when it asks for
// multiplexing. Each gRPC connection (TLS included) runs inside one stream.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "test_host/plugin_connector.h"
#include "util/error.h"

namespace cbp::testhost {

// Connects to the plugin at `address`, starts the multiplexing layer in
// the client role and returns a connector whose channels each open a
// stream on it.
Result<std::unique_ptr<PluginConnector>> NewMultiplexedConnector(const std::string& address,
                                                                 std::optional<ChannelTls> tls);

}  // namespace cbp::testhost
