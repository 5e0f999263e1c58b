// What the process reads from the environment the host launched it with,
// and how each value is interpreted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cbp {

// The environment variables of a launch (the cookie variable is part of
// the handshake configuration).
inline constexpr const char* kEnvProtocolVersions = "PLUGIN_PROTOCOL_VERSIONS";
inline constexpr const char* kEnvSocketDir = "PLUGIN_UNIX_SOCKET_DIR";
inline constexpr const char* kEnvSocketGroup = "PLUGIN_UNIX_SOCKET_GROUP";
inline constexpr const char* kEnvClientCert = "PLUGIN_CLIENT_CERT";
inline constexpr const char* kEnvMultiplex = "PLUGIN_MULTIPLEX_GRPC";

// What a process started without the right cookie writes to standard error
// before it exits with status 1.
inline constexpr std::string_view kCookieRefusal =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// The value of environment variable `name`, or "" when it is not set.
std::string GetEnv(const char* name);

// Whether `value` is exactly `expected` (same length, same bytes).
bool CookieMatches(std::string_view value, std::string_view expected);

// The application protocol version to announce, given the host's list
// `hostVersions` ("1,2,3"; may be empty) and the versions this process
// offers (not empty). The highest offered version that the host lists wins;
// when none is listed, the lowest offered one. Every piece of the host's
// list that is not a decimal integer is skipped and reported by appending
// `server sent invalid plugin version "<piece>"` and a newline to `report`.
int NegotiateVersion(std::string_view hostVersions, std::vector<int> offered,
                     std::string& report);

// Whether the host's PLUGIN_MULTIPLEX_GRPC value switches multiplexing on:
// "1", "t", "T", "TRUE", "true" or "True". Anything else leaves it off.
bool MultiplexEnabled(std::string_view value);

// Whether the handshake line gets its seventh field: any non-empty value.
bool MultiplexFieldRequested(std::string_view value);

// The directory for the socket: `socketDir` when not empty, else `tmpDir`
// when not empty, else "/tmp".
std::string SocketDirectory(std::string_view socketDir, std::string_view tmpDir);

}  // namespace cbp
