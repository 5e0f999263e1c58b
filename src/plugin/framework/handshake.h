// The values the host and the plugin agree on before they speak gRPC.
#pragma once

#include <string>

namespace cbp {

// The domain under which the host's names live.
inline constexpr const char* kHostAPIDomain = "quarrow.io";

// The one action's registered name: HostAPIDomain + "/cluster-backup-plugin".
inline const std::string kPluginName = std::string(kHostAPIDomain) + "/cluster-backup-plugin";

struct HandshakeConfig {
  int ProtocolVersion = 2;                       // application protocol version
  std::string MagicCookieKey = "QUARROW_PLUGIN"; // environment variable the host sets
  std::string MagicCookieValue = "hello";        // the value it sets it to
};

}  // namespace cbp
