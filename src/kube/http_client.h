// The HTTP layer of the API client: one connection-reusing handle per
// client, TLS settings and authentication from the ClientConfig.
#pragma once

#include <chrono>
#include <cstddef>

#include <memory>
#include <string>

#include "kube/client_config.h"
#include "kube/http_response.h"
#include "util/error.h"

namespace cbp::kube {

// The largest answer body accepted, as it arrives and once inflated: well
// above any real answer (a list page of a few hundred objects is well
// under a megabyte), and a bound on what a broken server can make us hold.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{128} << 20;

// A GET answered 429 (Too Many Requests), or 5xx with Retry-After, is sent
// again up to this many times, after the wait the server asks for (one
// second when it names none), at most kMaxRetryWait.
inline constexpr int kMaxRetries = 10;
inline constexpr std::chrono::seconds kMaxRetryWait{10};

// The User-Agent header of every request.
std::string UserAgent();

class HttpClient {
 public:
  // Checks the server URL and TLS settings and prepares the handle; makes no request.
  static Result<std::unique_ptr<HttpClient>> New(const ClientConfig& config);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GETs `pathAndQuery` (starting with "/", already escaped) below the
  // server URL. Fails only when no complete answer arrived, with
  // `Get "URL": cause`; any answer, also an error status, is returned,
  // after the retries above. Every wait (connecting, reading, between
  // retries) ends when the calling thread's CancellationScope reports that
  // its caller gave up.
  Result<HttpResponse> Get(const std::string& pathAndQuery, const char* accept);

  // Requests made so far.
  long RequestCount() const { return requests_; }

 private:
  struct Handle;
  HttpClient();
  // One GET, without the retries.
  Result<HttpResponse> getOnce(const std::string& pathAndQuery, const char* accept);

  std::unique_ptr<Handle> handle_;
  long requests_ = 0;
};

}  // namespace cbp::kube
