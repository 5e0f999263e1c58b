/*
 * Opens connections to a server, directly or through an HTTP or SOCKS5 proxy, and moves bytes over
 * them in plain form or over TLS. Connection::Open dials, builds the proxy's tunnel if one is
 * needed, then runs the TLS handshake. Socket reads and writes end up in Blocking, which takes its
 * deadline from the connection's IoWait and leaves a timeout or cancellation in `failure`; TLS
 * gets there through a BIO of its own. Bytes read ahead wait in buffer_ from offset_ on, and the
 * reading methods use them up before they ask the socket for more. TlsContext holds the
 * verification settings and the sessions by which one connection can resume another's.
 */
#include "kube/http_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "kube/url.h"
#include "util/base64.h"
#include "util/cancellation.h"
#include "util/system_error.h"

namespace cbp::kube {
namespace {

// A connection's own buffer holds the head of each answer and what follows
// it in the same reads; bodies are read straight into their own buffer.
// It stays below the size the allocator maps on its own, so that it is
// reused rather than mapped again for each connection.
constexpr std::size_t kReadChunk = 64 * 1024;

// The reasons queued by the TLS library, oldest first; clears the queue.
std::string TlsErrors() {
  // Two queued reasons come out as "first: second". An empty queue gives "unknown error", so that
  // a message built from this never ends in a blank.
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    if (!out.empty()) out += ": ";
    out += reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(e));
  }
  return out.empty() ? "unknown error" : out;
}

// A read-only memory BIO over `pem` (which must outlive it).
BioPtr MemoryBio(const std::string& pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// Takes the bare textual forms only: "::1" is an address, "[::1]" is not. An in6_addr has room for
// the result of either family. Handshake chooses by this between checking an address and checking
// a DNS name.
bool IsIPAddress(const std::string& host) {
  in6_addr addr;
  return inet_pton(AF_INET, host.c_str(), &addr) == 1 || inet_pton(AF_INET6, host.c_str(), &addr) == 1;
}

// A colon inside the host marks an IPv6 literal, which needs brackets to stand apart from the
// port: "::1" and "443" give "[::1]:443".
std::string HostPort(const DialTarget& t) {
  return (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" + t.port;
}

// Whatever is not AF_INET is read as IPv6. The host stays "?" if it cannot be converted.
std::string AddressText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return Sprintf("%s:%d", host, port);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  port = ntohs(in6->sin6_port);
  return Sprintf("[%s]:%d", host, port);
}

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events`, at most until `deadline`, checking
// every 100 ms whether the caller gave up.
Status WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounds down, so less than a millisecond left already counts as a timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fail(Errorf("i/o timeout"));
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    // Poll also reports errors and hang-ups here, whatever was asked for, so success means only
    // that something happened; ConnectSocket asks the socket for the outcome.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return Fail(Errorf("poll: %s", ErrnoText(errno)));
    // Reached after an empty 100 ms slice and after an interrupted poll alike, so a signal neither
    // fails the wait nor delays the cancellation check.
    if (CancellationScope::Cancelled()) return Fail(Errorf("the call was cancelled by its caller"));
  }
}

// The failure of a read or write whose wait failed: a caller who gave up is
// reported as such, anything else (a timeout) names the operation.
Error IoFailure(const char* op, const Error& wait) {
  if (CancellationScope::Cancelled()) return Errorf("the call was cancelled by its caller");
  return Errorf("%s: %s", op, wait.Text());
}

// connect(2) within `timeout`; the error text, or "" once connected.
std::string ConnectSocket(int fd, const sockaddr* addr, socklen_t len,
                          std::chrono::milliseconds timeout) {
  // The socket is non-blocking only while it connects, so that the wait can be bounded and
  // cancelled. The old flags are put back on success, because Blocking relies on a blocking socket
  // with timeouts; after a failure the caller gives the descriptor up.
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (connect(fd, addr, len) != 0) {
    // An interrupted connect goes on in the background just as one in progress does, so both are
    // waited for rather than started again.
    if (errno != EINPROGRESS && errno != EINTR) return ErrnoText(errno);
    if (Status ready = WaitReady(fd, POLLOUT, Clock::now() + timeout); !ready) {
      return ready.error().Text();
    }
    // Writable means only that the attempt has ended. SO_ERROR tells how: 0 when connected,
    // otherwise an errno value such as ECONNREFUSED.
    int err = 0;
    socklen_t errLen = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) return ErrnoText(errno);
    if (err != 0) return ErrnoText(err);
  }
  fcntl(fd, F_SETFL, flags);
  return "";
}

// Tries the addresses of the host in the order the resolver gave them and returns the first that
// connects. The timeout holds for each address by itself: two silent addresses at 5 s each take up
// to 10 s. When none connects, the error of the last one tried is reported.
Result<UniqueFd> DialTcp(const DialTarget& t, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; service names such as "https" are not looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &found);
  if (rc != 0) {
    return Fail(Errorf("dial tcp: lookup %s: %s", t.host,
                       rc == EAI_SYSTEM ? ErrnoText(errno) : std::string(gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
  std::string lastError = "no address";
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Close-on-exec keeps the socket out of child processes, which could otherwise hold the
    // connection open after it is closed here.
    UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      lastError = Sprintf("dial tcp %s: socket: %s", AddressText(ai->ai_addr), ErrnoText(errno));
      continue;
    }
    if (const std::string err = ConnectSocket(fd.Get(), ai->ai_addr, ai->ai_addrlen, timeout);
        !err.empty()) {
      lastError = Sprintf("dial tcp %s: connect: %s", AddressText(ai->ai_addr), err);
      if (CancellationScope::Cancelled()) break;  // no other address is tried
      continue;
    }
    const int on = 1;
    // Without TCP_NODELAY a small write could be held back until earlier data is acknowledged.
    // Keep-alive probes let the kernel notice a dead peer on an idle connection.
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd.Get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    return fd;
  }
  return Fail(Errorf("%s", lastError));
}

// Reads and writes wait for the socket within the connection's deadline
// (and the caller's patience), and writes never raise SIGPIPE: a server
// that hangs up must fail the request, not end the process.
// How long one blocking read or write of a connection's socket may wait
// before the deadline and the caller's patience are checked again.
constexpr std::chrono::milliseconds kIoSlice{100};

// Sets the socket's send and receive timeouts to `slice`.
void SetSlice(IoWait& wait, std::chrono::milliseconds slice) {
  // The last slice is remembered so that the usual read costs no extra system calls: with 30 s
  // left the slice is 100 ms time after time, and only the end of a deadline, say 40 ms, changes
  // it.
  if (slice == wait.slice) return;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(slice.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(slice.count() % 1000 * 1000);
  setsockopt(wait.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(wait.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  wait.slice = slice;
}

// One read or write of the socket: a blocking call, which returns as soon
// as bytes move, so that a streaming answer costs one system call per
// read. A call that times out after its slice is made again until the
// deadline passes or the caller gives up; then `wait.failure` says which.
template <typename Io>
ssize_t Blocking(IoWait& wait, Io io) {
  for (;;) {
    // Rounded up, so that 0.3 ms left becomes 1 ms: a socket timeout of zero would mean waiting
    // without limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wait.deadline - Clock::now());
    if (left.count() <= 0) {
      // The callers look at `failure` before errno to tell a wait given up from a socket error, so
      // they must reset it before each operation.
      wait.failure = Errorf("i/o timeout");
      errno = ETIMEDOUT;
      return -1;
    }
    SetSlice(wait, std::min(left, kIoSlice));
    const ssize_t n = io(wait.fd);
    // Zero is passed on as well: from recv it means that the peer closed its side.
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // EAGAIN is how the socket reports that its slice ran out; other errors are real and leave
    // `failure` unset.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (CancellationScope::Cancelled()) {
      wait.failure = Errorf("the call was cancelled by its caller");
      errno = ETIMEDOUT;
      return -1;
    }
  }
}

// The TLS layer's socket functions.
int BioWrite(BIO* b, const char* data, int len) {
  // No retry flag is set afterwards, so the TLS library takes a -1 as a failure of the connection
  // and not as a request to call again.
  BIO_clear_retry_flags(b);
  return static_cast<int>(Blocking(*static_cast<IoWait*>(BIO_get_data(b)), [&](int fd) {
    return send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  }));
}

int BioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  return static_cast<int>(Blocking(*static_cast<IoWait*>(BIO_get_data(b)), [&](int fd) {
    return recv(fd, data, static_cast<std::size_t>(len), 0);
  }));
}

// The library flushes its BIO during a handshake and takes 0 for a failure. Nothing is buffered
// here, so a flush has succeeded at once; other commands are answered as unsupported.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* b) {
  // The library refuses to read or write a BIO that is not marked initialized. There is no
  // matching destroy function, so freeing the BIO leaves the descriptor open for its owner, the
  // Connection.
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  // Built once, on first use, and then shared by the BIOs of all connections; initialization of a
  // local static is safe across threads.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket-nosigpipe");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// The text of a failed TLS read or write.
std::string SslFailure(SSL* ssl, int rc, int savedErrno) {
  // SSL_get_error also looks at the thread's error queue, so callers clear that queue before the
  // operation. They pass errno as it was right after the call, since later calls may change it; 0
  // there, with an empty queue, means that the peer just hung up.
  switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_ZERO_RETURN:
      return "unexpected EOF";
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() != 0) return TlsErrors();
      return savedErrno != 0 ? ErrnoText(savedErrno) : "unexpected EOF";
    default:
      return TlsErrors();
  }
}

// Reads the three characters after the first space: in "HTTP/1.1 200 OK" the space is at 8 and the
// digits at 9 to 11 give 200. Anything malformed gives -1, which HttpConnect's range check refuses
// like any status that is not 2xx.
int ParseStatusCode(std::string_view line) {
  // "HTTP/1.1 200 Connection established"
  const auto space = line.find(' ');
  if (!line.starts_with("HTTP/") || space == std::string_view::npos || line.size() < space + 4) {
    return -1;
  }
  int code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return -1;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// An entry is "*", an IPv4 range, or a name that also covers its subdomains. "example.com" and
// ".example.com" both match "example.com" and "api.example.com".
bool MatchesNoProxyEntry(std::string_view entry, const std::string& host) {
  if (entry == "*") return true;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    // An IPv4 range such as 10.0.0.0/8.
    in_addr net, addr;
    const std::string base(entry.substr(0, slash));
    const std::string bitsText(entry.substr(slash + 1));
    if (inet_pton(AF_INET, base.c_str(), &net) != 1 || inet_pton(AF_INET, host.c_str(), &addr) != 1) {
      return false;
    }
    char* end = nullptr;
    const long bits = std::strtol(bitsText.c_str(), &end, 10);
    // Refuses an empty length, trailing text and values outside 0 to 32, which also keeps the
    // shift below in range.
    if (end == bitsText.c_str() || *end != '\0' || bits < 0 || bits > 32) return false;
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (ntohl(net.s_addr) & mask) == (ntohl(addr.s_addr) & mask);
  }
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (host == entry) return true;
  // The character before the suffix must be a dot, so "badexample.com" does not match
  // "example.com".
  return host.size() > entry.size() && host.ends_with(entry) &&
         host[host.size() - entry.size() - 1] == '.';
}

// The upper-case name wins. A variable set to an empty value counts as unset, so the lower-case
// one is asked next.
std::string Env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  return "";
}

}  // namespace

// ---- TlsContext ----

Result<std::shared_ptr<TlsContext>> TlsContext::New(const std::string& caPem, bool insecure) {
  SslCtxPtr owned(SSL_CTX_new(TLS_client_method()));
  if (!owned) return Fail(Errorf("tls: %s", TlsErrors()));
  std::shared_ptr<TlsContext> out(new TlsContext(std::move(owned), insecure));
  SSL_CTX* ctx = out->Get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Servers may end a connection without the closing alert; framing (the
  // announced length or the last chunk) tells a complete answer apart.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Without this, a read that meets only a record of the protocol itself, such as a session
  // ticket, could return with no data, which ReadSome would report as a failure.
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  // Read ahead: one system call takes as many records as have arrived.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kTlsReadBuffer);
  // Sessions the server hands out are kept by the context (not by the
  // library's cache), so that the next connection resumes the last one.
  SSL_CTX_set_app_data(ctx, out.get());
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &TlsContext::OnNewSession);
  // Returns before any authority is loaded: `caPem` is not looked at when verification is off.
  if (insecure) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return out;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (caPem.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return Fail(Errorf("tls: unable to load the system's root certificates: %s", TlsErrors()));
    }
    return out;
  }
  // The configured authorities replace the system's roots.
  auto bio = MemoryBio(caPem);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int loaded = 0;
  // Stops at the first block that cannot be read, which is normally the end of the data. One
  // usable certificate is enough; none at all fails here rather than later in each handshake.
  while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++loaded;
  }
  ERR_clear_error();  // the end of the data reads as an error
  if (loaded == 0) return Fail(Errorf("unable to load root certificates: no certificate found"));
  return out;
}

int TlsContext::OnNewSession(SSL* ssl, SSL_SESSION* session) {
  // The library calls this from inside a handshake or, with TLS 1.3, from a later read, on
  // whichever thread is using the connection; hence the lock. Returning 1 keeps the reference to
  // the session, returning 0 leaves it to the library to release.
  auto* self = static_cast<TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (self == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
  std::lock_guard<std::mutex> lock(self->sessionMu_);
  self->fresh_.emplace_back(session);  // the context keeps the reference it was handed
  // Past the limit the oldest session goes, since NextSession takes the newest first.
  if (self->fresh_.size() > kMaxFreshSessions) self->fresh_.pop_front();
  return 1;
}

SslSessionPtr TlsContext::NextSession() const {
  // Hands out the newest unused session and remembers it in offered_, to be offered again while no
  // fresh one has come. With A then B stored and nothing new arriving, the calls give B, A, A.
  // Null means a full handshake.
  if (!resume_) return nullptr;
  std::lock_guard<std::mutex> lock(sessionMu_);
  if (!fresh_.empty()) {
    offered_ = std::move(fresh_.back());
    fresh_.pop_back();
  }
  // The extra reference belongs to the returned pointer; offered_ keeps its own, so that either
  // can go first.
  if (!offered_ || SSL_SESSION_up_ref(offered_.get()) != 1) return nullptr;
  return SslSessionPtr(offered_.get());
}

Status TlsContext::SetClientCertificate(const std::string& certPem, const std::string& keyPem) {
  {
    // A resumed session carries the identity it was set up with, so sessions made with the
    // previous certificate must not be offered under the new one.
    std::lock_guard<std::mutex> lock(sessionMu_);
    fresh_.clear();
    offered_.reset();
  }
  // The first certificate of the PEM data is the client's own; those after it are sent as its
  // chain.
  auto certBio = MemoryBio(certPem);
  X509Ptr leaf(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!leaf) {
    ERR_clear_error();
    return Fail(Errorf("tls: failed to find any PEM data in certificate input"));
  }
  SSL_CTX* ctx = ctx_.get();
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return Fail(Errorf("tls: unable to use the client certificate: %s", TlsErrors()));
  }
  // Drops the chain of a certificate set earlier, which would otherwise stay and be sent along
  // with the new one.
  SSL_CTX_clear_chain_certs(ctx);
  while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
    SSL_CTX_add0_chain_cert(ctx, extra);  // takes ownership
  }
  ERR_clear_error();
  auto keyBio = MemoryBio(keyPem);
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    ERR_clear_error();
    return Fail(Errorf("tls: failed to find any PEM data in key input"));
  }
  // The certificate was set first, so the key is compared with the new one and not with that of an
  // earlier call.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Fail(Errorf("tls: private key does not match public key"));
  }
  return {};
}

// ---- Connection ----

Result<std::unique_ptr<Connection>> Connection::Open(const DialTarget& target,
                                                     const ProxySettings& proxy,
                                                     const TlsContext* tls,
                                                     const std::string& serverName,
                                                     const Timeouts& timeouts) {
  // With a proxy the socket goes to the proxy's address instead of the target's. SOCKS5 tunnels
  // both plain and TLS connections; any other scheme is treated as an HTTP proxy, which gets a
  // CONNECT tunnel for TLS only.
  std::unique_ptr<Connection> c(new Connection());
  c->timeouts_ = timeouts;
  c->buffer_.reserve(kReadChunk);
  const bool viaProxy = !proxy.scheme.empty();
  auto fd = DialTcp(viaProxy ? proxy.address : target, timeouts.connect);
  if (!fd) return Fail(viaProxy ? Wrapf(fd.error(), "proxyconnect tcp") : fd.error());
  c->fd_ = std::move(*fd);
  // Must be set before the first Write or read, which take the descriptor from io_.
  c->io_.fd = c->fd_.Get();
  if (viaProxy) {
    if (proxy.scheme == "socks5") {
      if (auto s = c->SocksConnect(target, proxy); !s) return Fail(s.error());
    } else if (tls != nullptr) {
      if (auto s = c->HttpConnect(target, proxy); !s) return Fail(s.error());
    } else {
      // No tunnel is made for plain HTTP: the requests go to the proxy itself, and this flag
      // records it.
      c->viaHttpProxy_ = true;
    }
  }
  if (tls != nullptr) {
    if (auto s = c->Handshake(*tls, serverName); !s) {
      // A server that fails the resumption of a session it handed out gets
      // full handshakes from now on, starting with this connection's.
      if (!c->failedResuming_) return Fail(s.error());
      // The second attempt offers no session, so failedResuming_ stays false and a failure is
      // returned: the recursion goes one level deep.
      tls->StopResuming();
      return Open(target, proxy, tls, serverName, timeouts);
    }
  }
  return c;
}

// Asks the proxy for a tunnel. After a 2xx answer the same socket carries the target's bytes, and
// the TLS handshake runs through it.
Status Connection::HttpConnect(const DialTarget& target, const ProxySettings& proxy) {
  const std::string hostPort = HostPort(target);
  std::string request = "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n";
  if (!proxy.user.empty() || !proxy.password.empty()) {
    request += "Proxy-Authorization: Basic " + EncodeBase64(proxy.user + ":" + proxy.password) + "\r\n";
  }
  request += "\r\n";
  if (auto s = Write(request); !s) return Fail(Wrapf(s.error(), "proxyconnect tcp"));
  std::string status, line;
  if (auto s = ReadLine(status, 64 * 1024); !s) return Fail(Wrapf(s.error(), "proxyconnect tcp"));
  std::size_t headerBytes = 0;
  // The headers are read up to the empty line only to get past them. The 2 stands for each line's
  // CR LF; with the limit on a single line, the total of 1 MiB keeps a proxy from sending headers
  // without end.
  do {
    if (auto s = ReadLine(line, 64 * 1024); !s) return Fail(Wrapf(s.error(), "proxyconnect tcp"));
    headerBytes += line.size() + 2;
    if (headerBytes > 1024 * 1024) return Fail(Errorf("proxyconnect tcp: the proxy's headers are too large"));
  } while (!line.empty());
  const int code = ParseStatusCode(status);
  if (code < 200 || code > 299) {
    return Fail(Errorf("proxyconnect tcp: the proxy refused the tunnel: %q", status));
  }
  // The handshake reads from the socket and not from buffer_, so bytes already buffered here would
  // be lost to it.
  if (offset_ != buffer_.size()) return Fail(Errorf("proxyconnect tcp: unexpected data after the proxy's answer"));
  return {};
}

Status Connection::SocksConnect(const DialTarget& target, const ProxySettings& proxy) {
  // Runs the SOCKS5 exchange: offer the login methods, log in if the proxy chose a password, ask
  // for the target, then read the reply to its last byte. Explicit lengths are given for the byte
  // strings because they contain zero bytes, at which a plain literal would end.
  const bool withPassword = !proxy.user.empty() || !proxy.password.empty();
  std::string greeting = withPassword ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto s = Write(greeting); !s) return Fail(Wrapf(s.error(), "socks connect"));
  std::string reply;
  if (auto s = ReadExactly(reply, 2); !s) return Fail(Wrapf(s.error(), "socks connect"));
  if (reply[0] != 5) return Fail(Errorf("socks connect: unexpected protocol version %d", int(reply[0])));
  if (reply[1] == 2 && withPassword) {
    // Each length is sent as a single byte, so 255 is the most that can be expressed.
    if (proxy.user.size() > 255 || proxy.password.size() > 255) {
      return Fail(Errorf("socks connect: user name or password too long"));
    }
    // The password exchange has a version number of its own, 1 rather than 5.
    std::string auth = "\x01";
    auth += static_cast<char>(proxy.user.size());
    auth += proxy.user;
    auth += static_cast<char>(proxy.password.size());
    auth += proxy.password;
    if (auto s = Write(auth); !s) return Fail(Wrapf(s.error(), "socks connect"));
    std::string authReply;
    if (auto s = ReadExactly(authReply, 2); !s) return Fail(Wrapf(s.error(), "socks connect"));
    if (authReply[1] != 0) return Fail(Errorf("socks connect: username/password authentication failed"));
  } else if (reply[1] != 0) {
    return Fail(Errorf("socks connect: no acceptable authentication methods"));
  }
  std::string request("\x05\x01\x00", 3);
  in_addr v4;
  in6_addr v6;
  // Addresses are sent in binary, already in network order. A name is sent as it is, so the proxy
  // resolves it and not this machine.
  if (inet_pton(AF_INET, target.host.c_str(), &v4) == 1) {
    request += '\x01';
    request.append(reinterpret_cast<const char*>(&v4), 4);
  } else if (inet_pton(AF_INET6, target.host.c_str(), &v6) == 1) {
    request += '\x04';
    request.append(reinterpret_cast<const char*>(&v6), 16);
  } else {
    if (target.host.size() > 255) return Fail(Errorf("socks connect: host name too long"));
    request += '\x03';
    request += static_cast<char>(target.host.size());
    request += target.host;
  }
  // The port must be decimal text, since std::stoi throws otherwise. It is sent high byte first:
  // 6443 becomes 0x19 0x2B.
  const int port = std::stoi(target.port);
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xFF);
  if (auto s = Write(request); !s) return Fail(Wrapf(s.error(), "socks connect"));
  std::string head;
  if (auto s = ReadExactly(head, 4); !s) return Fail(Wrapf(s.error(), "socks connect"));
  static constexpr const char* kReplies[] = {
      "succeeded",          "general SOCKS server failure", "connection not allowed by ruleset",
      "network unreachable", "host unreachable",            "connection refused",
      "TTL expired",         "command not supported",       "address type not supported"};
  const auto rep = static_cast<unsigned char>(head[1]);
  if (rep != 0) {
    return Fail(Errorf("socks connect %s: %s", HostPort(target),
                       rep < std::size(kReplies) ? kReplies[rep] : "unknown error"));
  }
  // The address the proxy bound is of no use here but must be read, or its bytes would be taken
  // for the server's first ones. An IPv4 reply has 4 + 2 = 6 bytes left; a name of 9 bytes has its
  // length byte, then 11. ReadExactly takes no more than asked, so nothing of the server's is
  // buffered.
  std::size_t rest = 2;  // the bound port
  switch (head[3]) {
    case 1: rest += 4; break;
    case 4: rest += 16; break;
    case 3: {
      std::string len;
      if (auto s = ReadExactly(len, 1); !s) return Fail(Wrapf(s.error(), "socks connect"));
      rest += static_cast<unsigned char>(len[0]);
      break;
    }
    default:
      return Fail(Errorf("socks connect: unknown address type %d", int(head[3])));
  }
  std::string bound;
  if (auto s = ReadExactly(bound, rest); !s) return Fail(Wrapf(s.error(), "socks connect"));
  return {};
}

Status Connection::Handshake(const TlsContext& tls, const std::string& serverName) {
  ssl_.reset(SSL_new(tls.Get()));
  SSL* const ssl = ssl_.get();
  if (ssl == nullptr) return Fail(Errorf("tls: %s", TlsErrors()));
  BIO* bio = BIO_new(SocketBioMethod());
  if (bio == nullptr) return Fail(Errorf("tls: %s", TlsErrors()));
  // The BIO keeps a pointer to io_, so the Connection must not move in memory while its TLS state
  // exists; Open creates it on the heap.
  BIO_set_data(bio, &io_);
  // One BIO serves both directions, and the SSL object now owns it.
  SSL_set_bio(ssl, bio, bio);
  const bool ip = IsIPAddress(serverName);
  // The server name extension carries DNS names only, so an IP address is not sent.
  if (!ip) SSL_set_tlsext_host_name(ssl, serverName.c_str());
  if (!tls.Insecure()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str());
    } else {
      // The name must stand among the certificate's DNS names: the subject's
      // common name never stands in for them.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                                 X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size());
    }
  }
  // The server may resume the last session instead of a full handshake.
  const SslSessionPtr last = tls.NextSession();
  if (last) SSL_set_session(ssl, last.get());
  // An old error or errno would be taken for the cause of this handshake's failure.
  ERR_clear_error();
  errno = 0;
  // One deadline covers the whole handshake, however many reads and writes it takes.
  io_.deadline = Clock::now() + timeouts_.handshake;
  io_.failure.reset();
  const int rc = SSL_connect(ssl);
  if (rc == 1) {
    resumed_ = SSL_session_reused(ssl) == 1;
    return {};
  }
  // A timeout or a cancellation is not blamed on the session: failedResuming_ stays false, and
  // Open does not try again.
  if (io_.failure) {
    if (CancellationScope::Cancelled()) return Fail(Errorf("the call was cancelled by its caller"));
    return Fail(Errorf("tls: handshake failed: %s", io_.failure->Text()));
  }
  const int savedErrno = errno;
  const long verify = SSL_get_verify_result(ssl);
  // A rejected certificate is reported with its own reason and, like a timeout, does not cause a
  // second attempt.
  if (!tls.Insecure() && verify != X509_V_OK) {
    ERR_clear_error();
    return Fail(Errorf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(verify)));
  }
  failedResuming_ = last != nullptr;
  return Fail(Errorf("tls: handshake failed: %s", SslFailure(ssl, rc, savedErrno)));
}

Connection::~Connection() {
  // Closing without the TLS shutdown would mark the connection's session
  // as one not to resume. The shutdown is quiet: nothing more is sent.
  if (ssl_ && SSL_is_init_finished(ssl_.get())) {
    SSL_set_quiet_shutdown(ssl_.get(), 1);
    SSL_shutdown(ssl_.get());
  }
}

void Connection::MarkRequest() {
  // To be called before each request: it starts the time limit for the request with its answer,
  // and received_ then tells whether any byte has come back since.
  received_ = false;
  answerDeadline_ = Clock::now() + timeouts_.answer;
}

Clock::time_point Connection::ioDeadline() const {
  // The idle limit starts anew with each operation, the answer's limit does not. With 30 s idle
  // and 60 s in all, a read that starts at 50 s ends at 60 s, not at 80 s.
  return std::min(Clock::now() + timeouts_.idle, answerDeadline_);
}

Error Connection::ioFailure(const char* op, const Error& wait) const {
  // The wait ran to the answer's deadline rather than the idle one.
  if (!CancellationScope::Cancelled() && io_.deadline == answerDeadline_ &&
      Clock::now() + std::chrono::milliseconds(50) >= answerDeadline_) {
    const long long ms = timeouts_.answer.count();
    // 1500 ms reads "1500ms", 45000 reads "45s" and 90000 reads "1m30s".
    const std::string limit = ms % 1000 != 0 ? Sprintf("%dms", ms)
                              : ms >= 60000  ? Sprintf("%dm%ds", ms / 60000, ms % 60000 / 1000)
                                             : Sprintf("%ds", ms / 1000);
    return Errorf("%s: no complete answer within %s, the limit of one request", op, limit);
  }
  return IoFailure(op, wait);
}

Status Connection::Write(std::string_view data) {
  SSL* const ssl = ssl_.get();
  // One call may take only part of the data, so the loop goes on with the rest. Each turn gets a
  // new idle deadline: a slow but steady upload is stopped only by the answer's limit.
  while (!data.empty()) {
    io_.deadline = ioDeadline();
    if (ssl != nullptr) {
      ERR_clear_error();
      errno = 0;
      io_.failure.reset();
      // The length parameter is an int, so larger data is written in several pieces.
      const int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), INT32_MAX)));
      if (n <= 0) {
        if (io_.failure) return Fail(ioFailure("write", *io_.failure));
        return Fail(Errorf("write: %s", SslFailure(ssl, n, errno)));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    } else {
      io_.failure.reset();
      const ssize_t n = Blocking(io_, [&](int fd) {
        return send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      });
      if (n < 0) {
        if (io_.failure) return Fail(ioFailure("write", *io_.failure));
        return Fail(Errorf("write: %s", ErrnoText(errno)));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return {};
}

// Returns as soon as some bytes are there. Zero means the end of the stream, so `n` must be above
// zero for the result to be clear.
Result<std::size_t> Connection::ReadSome(char* dst, std::size_t n) {
  SSL* const ssl = ssl_.get();
  // An answer that delivers no byte for the idle timeout fails.
  io_.deadline = ioDeadline();
  io_.failure.reset();
  if (ssl != nullptr) {
    ERR_clear_error();
    errno = 0;
    const int got = SSL_read(ssl, dst, static_cast<int>(std::min<std::size_t>(n, INT32_MAX)));
    // Asked first, because to the TLS library a timeout looks like any other failed system call.
    if (got <= 0 && io_.failure) return Fail(ioFailure("read", *io_.failure));
    if (got > 0) {
      received_ = true;
      return static_cast<std::size_t>(got);
    }
    if (SSL_get_error(ssl, got) == SSL_ERROR_ZERO_RETURN) return 0;
    const int savedErrno = errno;
    // The peer closed the connection without the closing alert. That counts as the end of the
    // stream, and whoever reads the answer decides whether it is complete.
    if (SSL_get_error(ssl, got) == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && savedErrno == 0) {
      return 0;
    }
    return Fail(Errorf("read: %s", SslFailure(ssl, got, savedErrno)));
  }
  const ssize_t got = Blocking(io_, [&](int fd) { return recv(fd, dst, n, 0); });
  if (got >= 0) {
    if (got > 0) received_ = true;
    return static_cast<std::size_t>(got);
  }
  if (io_.failure) return Fail(ioFailure("read", *io_.failure));
  return Fail(Errorf("read: %s", ErrnoText(errno)));
}

Result<std::size_t> Connection::Fill() {
  // Makes room before it reads. A buffer used up is emptied but keeps its memory; one more than
  // half used has the rest moved to the front: with 1000 bytes and offset_ at 600, 400 bytes move
  // and offset_ becomes 0. Callers that hold positions in the buffer must adjust them, as ReadLine
  // does.
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ > buffer_.size() / 2) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  const std::size_t old = buffer_.size();
  // A read fills the buffer's room; the buffer grows only when little is left.
  const std::size_t room = buffer_.capacity() - old;
  // The threshold is 16 KiB: with 20 KiB free the read asks for 20, with 10 KiB free the buffer
  // grows to take 64.
  const std::size_t want = room >= kReadChunk / 4 ? room : kReadChunk;
  Result<std::size_t> got = 0;
  // Reads straight into the string without filling it with zeros first. On failure the old size is
  // returned, so the unread bytes stay as they were.
  buffer_.resize_and_overwrite(old + want, [&](char* p, std::size_t) {
    got = ReadSome(p + old, want);
    return old + (got ? *got : 0);
  });
  return got;
}

void Connection::ReleaseBuffers() {
  if (offset_ != buffer_.size()) return;  // unread bytes: nothing is let go
  // Swapping with an empty string gives the memory back, which clear() would not. The next Fill
  // allocates again.
  std::string().swap(buffer_);
  offset_ = 0;
  if (ssl_) SSL_free_buffers(ssl_.get());
}

Status Connection::ReadLine(std::string& line, std::size_t limit) {
  // Bytes before `searched` are known to hold no line feed, so a line that arrives in many reads
  // is not scanned from its start each time.
  std::size_t searched = offset_;
  for (;;) {
    const auto lf = buffer_.find('\n', searched);
    if (lf != std::string::npos) {
      std::size_t end = lf;
      // Both CR LF and a bare LF end a line. The check against offset_ keeps an empty line from
      // looking at a byte that was already consumed.
      if (end > offset_ && buffer_[end - 1] == '\r') --end;
      if (end - offset_ > limit) return Fail(Errorf("header line too long"));
      line.assign(buffer_, offset_, end - offset_);
      offset_ = lf + 1;
      return {};
    }
    // Bounds the memory a peer can take by never ending its line.
    if (buffer_.size() - offset_ > limit) return Fail(Errorf("header line too long"));
    searched = buffer_.size();
    const std::size_t before = offset_;
    auto got = Fill();
    if (!got) return Fail(got.error());
    // With offset_ at 600 and `searched` at 1000, a move leaves offset_ at 0 and `searched` at
    // 400, the first new byte.
    searched -= before - offset_;  // Fill may have moved the unread bytes to the front
    if (*got == 0) return Fail(Errorf("unexpected EOF"));
  }
}

Status Connection::ReadExactly(std::string& out, std::size_t n) {
  // Appends to `out` and does not clear it, so callers start with an empty string or add to what
  // they have.
  const std::size_t buffered = std::min(n, buffer_.size() - offset_);
  out.append(buffer_, offset_, buffered);
  offset_ += buffered;
  n -= buffered;
  if (n == 0) return {};
  // Large remainders go straight into `out`, without passing the buffer.
  const std::size_t start = out.size();
  std::size_t done = 0;
  Status status;
  // Grows `out` once to its final size and reads into place, without zeroing it first.
  out.resize_and_overwrite(start + n, [&](char* p, std::size_t) {
    while (done < n) {
      auto got = ReadSome(p + start + done, n - done);
      if (!got) {
        status = Fail(got.error());
        break;
      }
      if (*got == 0) {
        status = Fail(Errorf("unexpected EOF"));
        break;
      }
      done += *got;
    }
    // After a failure the string ends with the last byte that arrived.
    return start + done;
  });
  return status;
}

bool Connection::PeerClosed() const {
  // Bytes nobody asked for on an idle connection would be taken for the start of the next answer,
  // so such a connection counts as closed.
  if (offset_ < buffer_.size()) return true;
  // POLLIN alone is not asked: over TLS the server may send records of its
  // own (session tickets) on an idle connection that is still good.
  pollfd p{fd_.Get(), POLLRDHUP, 0};
  // A timeout of zero only looks and does not wait. No event, or a failed poll, counts as still
  // open.
  if (poll(&p, 1, 0) <= 0) return false;
  // POLLHUP and POLLERR are reported without having been asked for.
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

Status Connection::ReadToEnd(std::string& out, std::size_t limit) {
  // For data that ends when the peer closes the connection. What was read ahead comes first, or
  // the output would lack its beginning.
  out.append(buffer_, offset_, std::string::npos);
  buffer_.clear();
  offset_ = 0;
  for (;;) {
    // Checked before each read, so `out` may pass the limit by up to one chunk before the call
    // fails. What the caller already had in `out` counts too; exactly `limit` bytes are accepted.
    if (out.size() > limit) return Fail(Errorf("the answer is larger than %d bytes", static_cast<long long>(limit)));
    const std::size_t start = out.size();
    Result<std::size_t> got = 0;
    out.resize_and_overwrite(start + kReadChunk, [&](char* p, std::size_t) {
      got = ReadSome(p + start, kReadChunk);
      return start + (got ? *got : 0);
    });
    if (!got) return Fail(got.error());
    if (*got == 0) return {};
  }
}

std::string ProxyFromEnvironment(const std::string& scheme, const std::string& host) {
  std::string bare = host;
  // Takes the brackets off an IPv6 host, since the entries are compared with the bare address.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  const std::string noProxy = Env("NO_PROXY", "no_proxy");
  std::size_t pos = 0;
  // With `<=` an empty list still gives one pass over an empty entry, which matches nothing. After
  // the last entry pos is one past the size, which ends the loop.
  while (pos <= noProxy.size()) {
    auto comma = noProxy.find(',', pos);
    if (comma == std::string::npos) comma = noProxy.size();
    std::string_view entry(noProxy.data() + pos, comma - pos);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    // An entry may name a port; hosts match whatever the port.
    if (!entry.empty() && entry.find('/') == std::string_view::npos &&
        std::count(entry.begin(), entry.end(), ':') == 1) {
      // "example.com:8080" becomes "example.com". An IPv6 address has more than one colon and
      // stays whole.
      entry = entry.substr(0, entry.find(':'));
    }
    if (MatchesNoProxyEntry(entry, bare)) return "";
    pos = comma + 1;
  }
  // An empty result means a direct connection. Any scheme other than "https" uses the HTTP
  // variable.
  return scheme == "https" ? Env("HTTPS_PROXY", "https_proxy") : Env("HTTP_PROXY", "http_proxy");
}

}  // namespace cbp::kube
