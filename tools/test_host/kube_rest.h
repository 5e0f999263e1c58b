// A small JSON client of a Kubernetes API server for the host's restore
// player and for loading fixtures into a real server: whole-object reads,
// creates, merge patches, deletes and the discovery of a group's preferred
// version. The plugin's own client reads only; the host also writes, as the
// backup server does when it restores.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace httplib {
class Client;
}  // namespace httplib

namespace cbp::testhost {

// Where a server is and how to reach it.
struct ServerAddress {
  std::string url;          // "http://127.0.0.1:PORT" or "https://..."
  std::string caPem{};        // with https: the CA that signs the server certificate
  std::string bearerToken{};  // sent when not empty
};

// An answer: the HTTP status and the body parsed as JSON (null when it is
// not JSON).
struct RestReply {
  int status = 0;
  nlohmann::json body;
};

// One connection, kept open between requests (a TLS handshake per request
// costs more than the request itself against a real server), reopened
// after a few idle seconds, before a server would close it unnoticed, and
// once more when a request finds it closed all the same. Requests from
// several threads take turns.
class KubeRest {
 public:
  explicit KubeRest(ServerAddress address);
  ~KubeRest();

  // GET `path`; fails only when no answer came.
  Result<RestReply> Get(const std::string& path);

  // POST `object` as JSON to `path`; fails only when no answer came.
  Result<RestReply> Post(const std::string& path, const nlohmann::json& object);

  // PATCH `patch` (a JSON merge patch) to `path`; fails only when no answer came.
  Result<RestReply> MergePatch(const std::string& path, const nlohmann::json& patch);

  // DELETE `path`; fails only when no answer came.
  Result<RestReply> Delete(const std::string& path);

  // The versions `group` serves, its preferred one first ("v1" for the
  // core group), from discovery: a resource of the group may be served in
  // another version than the preferred one.
  Result<std::vector<std::string>> ServedVersions(const std::string& group);

  // Where this client sends its requests.
  const ServerAddress& Address() const { return address_; }

 private:
  Result<RestReply> send(const std::string& method, const std::string& path,
                         const std::string& body,
                         const std::string& contentType = "application/json");
  ServerAddress address_;
  std::mutex mutex_;
  std::unique_ptr<httplib::Client> client_;
  // When the last request ended; unset before the first.
  std::optional<std::chrono::steady_clock::time_point> lastAnswer_;
};

// "/api/v1" or "/apis/GROUP/VERSION", then "/namespaces/NS" when `ns` is
// set, then "/RESOURCE", then "/NAME" when `name` is set.
std::string ResourcePath(const std::string& group, const std::string& version,
                         const std::string& ns, const std::string& resource,
                         const std::string& name = "");

}  // namespace cbp::testhost
