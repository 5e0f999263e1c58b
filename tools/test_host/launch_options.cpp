/*
 * Builds the "NAME=value" list a plugin is started with. Inherited entries come first, then the
 * launch contract's variables, then the caller's extras. The last two groups go through Set, which
 * replaces an entry of the same name, so the order of the steps decides which value wins.
 */
#include "test_host/launch_options.h"

#include <algorithm>
#include <array>
#include <string_view>

extern char** environ;

namespace cbp::testhost {
namespace {

// Without a '=' the whole entry is the name, since find gives npos.
std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Sets NAME=value, replacing an entry of the same name in place.
void Set(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  auto it =
      std::find_if(env.begin(), env.end(), [&](const std::string& e) { return NameOf(e) == name; });
  if (it != env.end()) {
    *it = std::move(entry);
  } else {
    env.push_back(std::move(entry));
  }
}

}  // namespace

std::vector<std::string> BuildLaunchEnvironment(const LaunchOptions& options,
                                                const std::vector<std::string>& parent,
                                                const std::string& clientCertPem) {
  const std::string cookieName = HandshakeConfig{}.MagicCookieKey;
  const std::array<std::string_view, 6> contract = {cookieName,     kEnvProtocolVersions,
                                                    kEnvSocketDir,  kEnvSocketGroup,
                                                    kEnvClientCert, kEnvMultiplex};
  std::vector<std::string> env;
  if (options.inheritEnvironment) {
    for (const auto& entry : parent) {
      // Contract variables are dropped even when the options leave them unset. A host that was
      // itself started with PLUGIN_MULTIPLEX_GRPC would otherwise pass its own value on to the
      // plugin.
      if (std::find(contract.begin(), contract.end(), NameOf(entry)) == contract.end()) {
        env.push_back(entry);
      }
    }
  }
  if (options.cookie) Set(env, cookieName, *options.cookie);
  Set(env, kEnvProtocolVersions, options.protocolVersions.value_or(kHostProtocolVersions));
  if (!options.socketDir.empty()) Set(env, kEnvSocketDir, options.socketDir);
  if (!options.socketGroup.empty()) Set(env, kEnvSocketGroup, options.socketGroup);
  if (!clientCertPem.empty()) Set(env, kEnvClientCert, clientCertPem);
  if (options.multiplex) Set(env, kEnvMultiplex, *options.multiplex);
  // Must stay last: an extra may override even the cookie or a contract variable set above.
  for (const auto& [name, value] : options.env) Set(env, name, value);
  return env;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  // The strings are copied, so later changes to the environment don't reach the list.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

bool MultiplexRequested(std::string_view value) {
  return value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "true" ||
         value == "True";
}

}  // namespace cbp::testhost
