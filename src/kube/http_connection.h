// One client connection to an HTTP server: TCP (directly or through an
// HTTP or SOCKS5 proxy), optionally TLS on top, with buffered reading.
// Blocking, used by one thread at a time.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kube/http_answer.h"
#include "kube/timeouts.h"
#include "util/error.h"
#include "util/openssl_handles.h"
#include "util/unique_fd.h"

namespace cbp::kube {

// The TLS layer reads ahead into a buffer of this size, so that one
// system call takes several records of a large answer.
inline constexpr std::size_t kTlsReadBuffer = 64 * 1024;

struct SslSessionFree {
  void operator()(SSL_SESSION* p) const { SSL_SESSION_free(p); }
};
using SslSessionPtr = std::unique_ptr<SSL_SESSION, SslSessionFree>;

// A TLS client context: the trusted roots, the optional client certificate,
// verification on or off, and the sessions (tickets) the server handed out.
// A context serves connections to one server (one name to check): each
// handshake offers a session, so that the connections after the first
// resume one instead of making a full handshake. A ticket not offered yet
// goes first (a server may take each ticket once); when none is left, the
// one offered last is offered again (a server may take a ticket many
// times). Safe for concurrent handshakes; SetClientCertificate is not.
class TlsContext {
 public:
  // `caPem` empty: the system's roots. `insecure`: the server's certificate
  // is not checked at all.
  static Result<std::shared_ptr<TlsContext>> New(const std::string& caPem, bool insecure);
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Presents this certificate (chain) and key from now on. The session
  // kept so far is forgotten: it carries the identity of the old one.
  Status SetClientCertificate(const std::string& certPem, const std::string& keyPem);

  SSL_CTX* Get() const { return ctx_.get(); }
  bool Insecure() const { return insecure_; }

  // The session to offer in the next handshake (a new reference), if any.
  SslSessionPtr NextSession() const;

  // Offers no session from now on: the server failed a handshake that
  // offered one.
  void StopResuming() const { resume_ = false; }

 private:
  TlsContext(SslCtxPtr ctx, bool insecure) : ctx_(std::move(ctx)), insecure_(insecure) {}
  // Called by the TLS library for every session a server hands out.
  static int OnNewSession(SSL* ssl, SSL_SESSION* session);
  SslCtxPtr ctx_;
  bool insecure_;
  // Sessions kept: those not offered yet, newest last, and the one offered last.
  static constexpr std::size_t kMaxFreshSessions = 8;
  mutable std::mutex sessionMu_;
  mutable std::deque<SslSessionPtr> fresh_;
  mutable SslSessionPtr offered_;
  mutable std::atomic<bool> resume_{true};
};

// What a connection's socket reads and writes wait for: the deadline of the
// operation in progress, and why a wait failed. The socket blocks, for a
// slice of time at most (its send and receive timeouts), after which the
// deadline and the caller's patience are checked.
struct IoWait {
  int fd = -1;
  std::chrono::steady_clock::time_point deadline;
  std::optional<Error> failure;
  std::chrono::milliseconds slice{0};  // the socket's timeouts as last set
};

// Where and how to connect.
struct DialTarget {
  std::string host;  // host name or address; IPv6 without brackets
  std::string port;
};

// A proxy to tunnel through.
struct ProxySettings {
  std::string scheme;  // "http" or "socks5"; empty: no proxy
  DialTarget address;
  std::string user, password;  // proxy credentials, if any
};

class Connection final : public AnswerSource {
 public:
  // Connects to `target`, through `proxy` if it names one. With `tls`, the
  // TLS handshake names `serverName` and checks the certificate against it
  // (an IP address is checked against the certificate's addresses). With a
  // plain-HTTP proxy and no TLS, requests are sent to the proxy in absolute
  // form instead (see `ViaHttpProxy`).
  static Result<std::unique_ptr<Connection>> Open(const DialTarget& target,
                                                  const ProxySettings& proxy,
                                                  const TlsContext* tls,
                                                  const std::string& serverName,
                                                  const Timeouts& timeouts = {});
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes all of `data`.
  Status Write(std::string_view data);

  // Reads one line ending in LF (the CR LF or LF is stripped) into `line`;
  // fails at the end of the stream or when the line exceeds `limit` bytes.
  Status ReadLine(std::string& line, std::size_t limit) override;

  // Appends exactly `n` bytes to `out`.
  Status ReadExactly(std::string& out, std::size_t n) override;

  // Appends everything up to the end of the stream to `out`; fails once
  // more than `limit` bytes came.
  Status ReadToEnd(std::string& out, std::size_t limit) override;

  // Whether any byte of an answer has been read since the last MarkRequest:
  // a connection that failed before that may be retried on a fresh one.
  bool ReceivedSinceRequest() const { return received_; }
  // Starts a request: its answer must end within the answer timeout.
  void MarkRequest();

  // Whether the peer has closed or reset the connection, or sent bytes no
  // request asked for; checked without waiting or reading. A kept-alive
  // connection that the server dropped while idle shows this way.
  bool PeerClosed() const;

  // Whether requests must name the whole URL (plain HTTP through a proxy).
  bool ViaHttpProxy() const { return viaHttpProxy_; }

  // Whether the TLS handshake resumed an earlier session.
  bool ResumedSession() const { return resumed_; }

  // The waits of the requests from now on (a kept connection serves
  // clients that may have their own).
  void SetTimeouts(const Timeouts& timeouts) { timeouts_ = timeouts; }

  // Lets go of the read buffers while the connection waits between calls;
  // they are made again by the next read. Only between answers.
  void ReleaseBuffers();

 private:
  Connection() = default;
  Result<std::size_t> ReadSome(char* dst, std::size_t n);  // 0 at the end of the stream
  Result<std::size_t> Fill();  // reads more into the buffer; 0 at the end of the stream
  Status HttpConnect(const DialTarget& target, const ProxySettings& proxy);
  Status SocksConnect(const DialTarget& target, const ProxySettings& proxy);
  Status Handshake(const TlsContext& tls, const std::string& serverName);

  UniqueFd fd_;
  Timeouts timeouts_;
  IoWait io_;   // handed to the TLS layer's socket functions
  SslPtr ssl_;  // after fd_: freed (with its BIO) before the socket closes
  bool viaHttpProxy_ = false;
  bool received_ = false;
  bool resumed_ = false;
  // The handshake offered a session and the server failed it (an alert or
  // a protocol error, not a timeout or a certificate that failed its check).
  bool failedResuming_ = false;
  // When the answer of the request in flight must have ended.
  std::chrono::steady_clock::time_point answerDeadline_ = std::chrono::steady_clock::time_point::max();
  // The deadline of one read or write: the idle timeout, or the answer's
  // deadline when that comes first.
  std::chrono::steady_clock::time_point ioDeadline() const;
  // The failure of a read or write whose wait failed with `wait`.
  Error ioFailure(const char* op, const Error& wait) const;
  std::string buffer_;     // bytes read but not consumed yet, from `offset_`
  std::size_t offset_ = 0;
};

// The proxy for `scheme`/`host` from the environment (HTTPS_PROXY,
// HTTP_PROXY, NO_PROXY, in both cases), or "" when none applies.
std::string ProxyFromEnvironment(const std::string& scheme, const std::string& host);

}  // namespace cbp::kube
