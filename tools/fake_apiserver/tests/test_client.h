// A small HTTP(S) client for the fake server's tests.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "fake_apiserver/fake_apiserver.h"

namespace cbp::fake::testing {

struct Reply {
  int status = 0;     // 0: the request failed at the connection level
  std::string body;   // as received (compressed if the server compressed it)
  httplib::Headers headers;
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string Header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? "" : it->second;
  }
};

// Credentials and TLS settings for one request.
struct ClientOptions {
  std::string caPem;                 // verify the server against this CA
  std::string certPem, keyPem;       // client certificate
  std::string token;                 // bearer token
  bool rawBody = false;              // do not decompress
};

// GET (or `method`) `target` (path and query) on `server`.
Reply Request(const FakeApiServer& server, const std::string& target,
              const httplib::Headers& headers = {}, const ClientOptions& options = {},
              const std::string& method = "GET");

// `method` `target` on a plain HTTP `server` with `body` (sent with
// `contentType` when not empty).
Reply Send(const FakeApiServer& server, const std::string& method, const std::string& target,
           const std::string& body = "", const std::string& contentType = "application/json");

// Gunzips `data`; empty on failure.
std::string Gunzip(const std::string& data);

// A directory under the test temp dir, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  // Writes `content` to Path()/name and returns the full path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace cbp::fake::testing
