// The HTTP layer of the API client: one kept-alive connection per client,
// TLS settings and authentication from the ClientConfig.
//
// Cancellation: a request made on a thread inside a CancellationScope
// (util/cancellation.h) checks that scope before it opens a connection and
// before it sends, so a request whose caller already gave up opens no
// connection and sends nothing; and it ends every wait (connecting, the TLS
// handshake, each read and write, an exec credential plugin, the pause
// before a retry) soon after the scope reports that its caller gave up.
// Either way it fails with "the call was cancelled by its caller". The scope
// is per thread: the thread that makes the request is the one whose caller
// is asked.
#pragma once

#include <chrono>
#include <cstddef>

#include <memory>
#include <optional>
#include <string>

#include "kube/client_config.h"
#include "kube/http_answer.h"
#include "kube/http_response.h"
#include "util/error.h"

namespace cbp::kube {

// A request answered 429 (Too Many Requests), or 5xx with Retry-After, is
// sent again up to this many times, whatever its method (the server did not
// apply it), after the wait the server asks for (one second when it names
// none), at most kMaxRetryWait.
inline constexpr int kMaxRetries = 10;
inline constexpr std::chrono::seconds kMaxRetryWait{10};

enum class HttpMethod { kGet, kPatch, kPost, kPut, kDelete };

// The method as the request line names it ("GET", "PATCH", ...).
const char* MethodName(HttpMethod method);

// The body of a request and its media type; sent with Content-Length.
struct RequestBody {
  std::string ContentType;
  std::string Data;
};

// One request below the server URL. Every member has an initializer, as in
// ClientConfig.
struct HttpRequest {
  HttpMethod Method = HttpMethod::kGet;
  std::string PathAndQuery{};  // starting with "/", already escaped
  std::string Accept = "application/json";
  std::optional<RequestBody> Body{};  // none: no body (PATCH, POST and PUT then send Content-Length: 0)
};

// The User-Agent header of every request.
std::string UserAgent();

class HttpClient {
 public:
  // Checks the server URL and TLS settings and prepares the handle; makes no request.
  static Result<std::unique_ptr<HttpClient>> New(const ClientConfig& config);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` with the client's TLS settings, proxy, impersonation
  // and credentials. Fails only when no complete answer arrived, with
  // `Method "URL": cause` (`Get`, `Patch`, `Post`, `Put`, `Delete`); any
  // answer, also an error status, is returned, after the retries above.
  // A kept-alive connection that the server closed before answering is
  // tried once more on a fresh one for a GET only: a write may have been
  // applied. Checks for cancellation as the top of this file says.
  Result<HttpResponse> Send(const HttpRequest& request);

  // Send of a GET of `pathAndQuery` (starting with "/", already escaped).
  Result<HttpResponse> Get(const std::string& pathAndQuery, const char* accept);

  // Requests made so far.
  long RequestCount() const { return requests_; }

  // Connections this client opened (not those it took up from the pool),
  // and of them those whose TLS handshake resumed an earlier session.
  long ConnectionsOpened() const { return opened_; }
  long SessionsResumed() const { return resumed_; }

  // Takes back the body of an answer the caller is done with: the next
  // answer is read into its memory, so that the pages of a list reuse one
  // buffer instead of each mapping its own.
  void Recycle(std::string&& body);

  // Whether the client's first request may use the connection a previous
  // client of the server kept, and whether its connection is kept for the
  // next client when it goes (as the configuration's KeepConnection says,
  // by default). A client that serves a part of a call alone (an extra
  // list connection) neither takes nor keeps one.
  void SetKeepsConnection(bool keeps);

 private:
  struct Endpoint;
  struct Session;
  HttpClient();
  // One request, without the retries; `failure` is the prefix of its
  // error texts (`Get "URL"`).
  Result<HttpResponse> sendOnce(const HttpRequest& request, const std::string& failure);
  // The credential of the exec plugin, if one is configured, with its
  // client certificate put in place.
  Result<std::shared_ptr<const ExecCredential>> pluginCredential(const std::string& failure);
  // The request line, headers and body of `request`.
  std::string requestText(const HttpRequest& request, const std::string& token) const;

  std::unique_ptr<Endpoint> endpoint_;  // set by New, then only read
  std::unique_ptr<Session> session_;    // what changes from request to request
  long requests_ = 0;
  long opened_ = 0, resumed_ = 0;
};

}  // namespace cbp::kube
