/*
 * Checks how BuildLaunchEnvironment merges a parent environment, the launch options and a client
 * certificate into NAME=value strings. Each test passes the same stale kParent, so a value left
 * over from the parent differs from the expected one. Lookup reads single results back and catches
 * duplicates.
 */
#include "test_host/launch_options.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace cbp::testhost {
namespace {

// The value of NAME in `env`, or nullopt; fails the test on duplicates.
std::optional<std::string> Lookup(const std::vector<std::string>& env, const std::string& name) {
  std::optional<std::string> found;
  for (const auto& entry : env) {
    // The "=" in the prefix keeps PATH from matching a longer name such as PATHS. For "EXTRA=a=b"
    // the value starts after the first "=", giving "a=b".
    if (entry.rfind(name + "=", 0) == 0) {
      EXPECT_FALSE(found.has_value()) << "duplicate " << name;
      found = entry.substr(name.size() + 1);
    }
  }
  return found;
}

const std::vector<std::string> kParent = {
    "PATH=/usr/bin",
    "QUARROW_PLUGIN=stale",
    "PLUGIN_PROTOCOL_VERSIONS=9",
    "PLUGIN_UNIX_SOCKET_DIR=/stale",
    "PLUGIN_UNIX_SOCKET_GROUP=stale",
    "PLUGIN_CLIENT_CERT=stale",
    "PLUGIN_MULTIPLEX_GRPC=stale",
    "KUBECONFIG=/parent/config",
};

TEST(BuildLaunchEnvironmentTest, DefaultsSetOnlyCookieVersionsAndCertificate) {
  LaunchOptions options;
  auto env = BuildLaunchEnvironment(options, kParent, "PEM");
  EXPECT_EQ(Lookup(env, "QUARROW_PLUGIN"), "hello");
  EXPECT_EQ(Lookup(env, "PLUGIN_PROTOCOL_VERSIONS"), "2");
  EXPECT_EQ(Lookup(env, "PLUGIN_CLIENT_CERT"), "PEM");
  // The parent's leftovers of the contract never reach the plugin.
  EXPECT_EQ(Lookup(env, "PLUGIN_UNIX_SOCKET_DIR"), std::nullopt);
  EXPECT_EQ(Lookup(env, "PLUGIN_UNIX_SOCKET_GROUP"), std::nullopt);
  EXPECT_EQ(Lookup(env, "PLUGIN_MULTIPLEX_GRPC"), std::nullopt);
  EXPECT_EQ(Lookup(env, "PATH"), "/usr/bin");
  EXPECT_EQ(Lookup(env, "KUBECONFIG"), "/parent/config");
}

TEST(BuildLaunchEnvironmentTest, OptionsSetEveryContractVariable) {
  LaunchOptions options;
  // An unset cookie must also remove the parent's QUARROW_PLUGIN, not let it through.
  options.cookie = std::nullopt;
  // The middle entry is no number: the text is expected to pass through unparsed.
  options.protocolVersions = "1,x,3";
  options.socketDir = "/run/sock";
  options.socketGroup = "backup";
  options.multiplex = "false";
  // KUBECONFIG is also in kParent, so it must be replaced rather than appended; Lookup fails on
  // two entries.
  options.env = {{"KUBECONFIG", "/mine"}, {"EXTRA", "a=b"}};
  auto env = BuildLaunchEnvironment(options, kParent, "");
  EXPECT_EQ(Lookup(env, "QUARROW_PLUGIN"), std::nullopt);
  EXPECT_EQ(Lookup(env, "PLUGIN_PROTOCOL_VERSIONS"), "1,x,3");
  EXPECT_EQ(Lookup(env, "PLUGIN_UNIX_SOCKET_DIR"), "/run/sock");
  EXPECT_EQ(Lookup(env, "PLUGIN_UNIX_SOCKET_GROUP"), "backup");
  EXPECT_EQ(Lookup(env, "PLUGIN_CLIENT_CERT"), std::nullopt);
  EXPECT_EQ(Lookup(env, "PLUGIN_MULTIPLEX_GRPC"), "false");
  EXPECT_EQ(Lookup(env, "KUBECONFIG"), "/mine");
  EXPECT_EQ(Lookup(env, "EXTRA"), "a=b");
}

TEST(BuildLaunchEnvironmentTest, EmptyEnvironmentAndExtraVariablesWin) {
  LaunchOptions options;
  options.inheritEnvironment = false;
  options.env = {{"QUARROW_PLUGIN", "HELLO"}};
  auto env = BuildLaunchEnvironment(options, kParent, "");
  // The order of entries is not part of the contract; sorting lets the whole vector be compared,
  // which also rules out extra variables.
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{"PLUGIN_PROTOCOL_VERSIONS=2", "QUARROW_PLUGIN=HELLO"}));
}

}  // namespace
}  // namespace cbp::testhost
