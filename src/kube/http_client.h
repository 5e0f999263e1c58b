// The HTTP layer of the API client: one kept-alive connection per client,
// TLS settings and authentication from the ClientConfig.
//
// Cancellation: a request made on a thread inside a CancellationScope
// (util/cancellation.h) ends every wait (connecting, the TLS handshake,
// each read and write, an exec credential plugin, the pause before a retry)
// soon after that scope reports that its caller gave up, and fails with
// "the call was cancelled by its caller". The scope is per thread: the
// thread that calls Get is the one whose caller is asked.
#pragma once

#include <chrono>
#include <cstddef>

#include <memory>
#include <string>

#include "kube/client_config.h"
#include "kube/http_answer.h"
#include "kube/http_response.h"
#include "util/error.h"

namespace cbp::kube {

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
  struct Endpoint;
  struct Session;
  HttpClient();
  // One GET, without the retries.
  Result<HttpResponse> getOnce(const std::string& pathAndQuery, const char* accept);
  // The credential of the exec plugin, if one is configured, with its
  // client certificate put in place.
  Result<std::shared_ptr<const ExecCredential>> pluginCredential(const std::string& displayUrl);
  // The request line and headers of a GET of `pathAndQuery`.
  std::string requestText(const std::string& pathAndQuery, const char* accept,
                          const std::string& token) const;

  std::unique_ptr<Endpoint> endpoint_;  // set by New, then only read
  std::unique_ptr<Session> session_;    // what changes from request to request
  long requests_ = 0;
};

}  // namespace cbp::kube
