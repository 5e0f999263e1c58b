// How the host starts a plugin process: its command line and the
// environment variables of the launch contract.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/framework/handshake.h"

namespace cbp::testhost {

// Environment variables of the launch contract.
inline constexpr const char* kEnvProtocolVersions = "PLUGIN_PROTOCOL_VERSIONS";
inline constexpr const char* kEnvSocketDir = "PLUGIN_UNIX_SOCKET_DIR";
inline constexpr const char* kEnvSocketGroup = "PLUGIN_UNIX_SOCKET_GROUP";
inline constexpr const char* kEnvClientCert = "PLUGIN_CLIENT_CERT";
inline constexpr const char* kEnvMultiplex = "PLUGIN_MULTIPLEX_GRPC";

// The application protocol versions the host offers when not told otherwise.
inline constexpr const char* kHostProtocolVersions = "2";

// Everything that decides how a plugin process is started.
struct LaunchOptions {
  // The executable.
  std::string pluginPath;
  // argv[1..]; argv[0] is pluginPath.
  std::vector<std::string> args;
  // QUARROW_PLUGIN; nullopt leaves it unset.
  std::optional<std::string> cookie = HandshakeConfig{}.MagicCookieValue;
  // PLUGIN_PROTOCOL_VERSIONS; nullopt sends the host's "2", a value is sent as given.
  std::optional<std::string> protocolVersions;
  // PLUGIN_UNIX_SOCKET_DIR and PLUGIN_UNIX_SOCKET_GROUP, when non-empty.
  std::string socketDir;
  std::string socketGroup;
  // Send a fresh client certificate in PLUGIN_CLIENT_CERT (mutual TLS).
  bool mutualTls = true;
  // PLUGIN_MULTIPLEX_GRPC; nullopt leaves it unset.
  std::optional<std::string> multiplex;
  // Extra variables (e.g. KUBECONFIG); they win over everything else.
  std::vector<std::pair<std::string, std::string>> env;
  // Start from this process's environment (without the variables above) or
  // from an empty one.
  bool inheritEnvironment = true;
  // How long to wait for the handshake line.
  int handshakeTimeoutMs = 10000;
};

// Whether a PLUGIN_MULTIPLEX_GRPC value asks for multiplexing ("1", "t",
// "T", "TRUE", "true", "True").
bool MultiplexRequested(std::string_view value);

// The environment ("NAME=value" entries) for a launch: `parent` (when
// inherited) without the contract's variables, then the contract's variables
// from `options` (`clientCertPem` non-empty sets PLUGIN_CLIENT_CERT), then
// options.env, a later entry replacing an earlier one of the same name.
std::vector<std::string> BuildLaunchEnvironment(const LaunchOptions& options,
                                                const std::vector<std::string>& parent,
                                                const std::string& clientCertPem);

// This process's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

}  // namespace cbp::testhost
