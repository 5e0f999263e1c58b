/*
 * Carries one host connection from encrypted bytes to a plaintext socket. RunTlsSession makes the
 * connection non-blocking, drives the handshake, hands one end of a socket pair to the sink and
 * then lets Pump copy between TLS and the other end. All of this runs on the calling thread, so
 * both waits are a poll that also watches `stopFd`. The descriptors and the SSL object belong to
 * locals of RunTlsSession, so an early return from any step releases them.
 */
#include "plugin/framework/transport/tls_session.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "util/openssl_handles.h"
#include "util/system_error.h"

namespace cbp {
namespace {

// Most bytes held per direction while the receiving side is slow.
constexpr std::size_t kBufferLimit = 64 * 1024;

// Non-blocking mode is what makes SSL_accept, SSL_read and SSL_write report that they want to
// wait. On a blocking socket they would sit past the deadline and miss `stopFd`.
bool SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Why an SSL call that returned `ret` failed.
Error SslFailure(SSL* ssl, int ret, int sysErrno) {
  // `sysErrno` is captured by the caller right after the SSL call, because later calls may
  // overwrite errno.
  const int code = SSL_get_error(ssl, ret);
  if (code == SSL_ERROR_SYSCALL) {
    const std::string queued = OpenSslErrors("");
    if (!queued.empty()) return Error::New(queued);
    if (sysErrno != 0) return Error::New(ErrnoText(sysErrno));
    return Error::New("connection closed during the TLS handshake");
  }
  // The context sets SSL_OP_IGNORE_UNEXPECTED_EOF, so a peer that merely drops the connection can
  // end up here too.
  if (code == SSL_ERROR_ZERO_RETURN) return Error::New("connection closed during the TLS handshake");
  return Error::New(OpenSslErrors());
}

// Runs the handshake; false when it failed, timed out or was stopped.
bool Handshake(SSL* ssl, int net, int stopFd, std::chrono::steady_clock::time_point deadline,
               const TransportLogger& log) {
  while (true) {
    // SSL_get_error also looks at the thread's error queue; a stale entry would turn a plain "want
    // read" into a failure.
    ERR_clear_error();
    errno = 0;
    const int ret = SSL_accept(ssl);
    if (ret == 1) return true;
    const int sysErrno = errno;
    const int code = SSL_get_error(ssl, ret);
    short events = 0;
    if (code == SSL_ERROR_WANT_READ) events = POLLIN;
    if (code == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) {
      log.Debug("TLS handshake failed", {{"error", SslFailure(ssl, ret, sysErrno)}});
      return false;
    }
    // The deadline is checked only when SSL_accept has to wait, so a handshake that completes on
    // its last wake still counts. The cast truncates: 0.7 ms left becomes 0 and times out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      log.Debug("TLS handshake failed", {{"error", Error::New("handshake timed out")}});
      return false;
    }
    pollfd fds[2] = {{net, events, 0}, {stopFd, POLLIN, 0}};
    // The cap keeps the value within int. A wait that ends early just goes round again and
    // recomputes the time left.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0 && errno != EINTR) return false;
    if (fds[1].revents != 0) return false;
  }
}

// Copies between the TLS connection `net` and the plaintext socket `local`
// until either side is done or `stopFd` becomes readable.
void Pump(SSL* ssl, int net, int local, int stopFd) {
  std::string up;    // read from TLS, not yet written to `local`
  std::string down;  // read from `local`, not yet written into TLS
  bool netEof = false, localEof = false, upShut = false;
  char buf[16 * 1024];
  while (true) {
    bool readWantsIn = false, readWantsOut = false, writeWantsIn = false, writeWantsOut = false;
    bool localWantsIn = false, localWantsOut = false;
    // Passes repeat until no step moves data, and the want flags are reset each time, so poll
    // waits on the state of the last pass. The repeat also matters because OpenSSL may hold
    // decrypted bytes that poll on `net` cannot see.
    bool progress = true;
    while (progress) {
      progress = false;
      readWantsIn = readWantsOut = writeWantsIn = writeWantsOut = false;
      localWantsIn = localWantsOut = false;

      // A full buffer skips the read and sets no want flag, which slows the sender down. With 60
      // KiB waiting, at most 4 KiB more is read.
      if (!netEof && up.size() < kBufferLimit) {
        ERR_clear_error();
        const int n = SSL_read(ssl, buf, static_cast<int>(std::min(sizeof buf, kBufferLimit - up.size())));
        if (n > 0) {
          up.append(buf, static_cast<std::size_t>(n));
          progress = true;
        } else {
          switch (SSL_get_error(ssl, n)) {
            case SSL_ERROR_WANT_READ: readWantsIn = true; break;
            case SSL_ERROR_WANT_WRITE: readWantsOut = true; break;
            case SSL_ERROR_ZERO_RETURN: netEof = true; progress = true; break;
            default: return;  // the peer broke the connection
          }
        }
      }

      if (!up.empty()) {
        const ssize_t n = ::send(local, up.data(), up.size(), MSG_NOSIGNAL);
        if (n > 0) {
          up.erase(0, static_cast<std::size_t>(n));
          progress = true;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          localWantsOut = true;
        } else if (n < 0 && errno == EINTR) {
          progress = true;
        } else {
          return;  // the gRPC server closed its end
        }
      }
      // Only this direction ends, and only after `up` has drained; replies from the gRPC server
      // still flow to the host.
      if (netEof && up.empty() && !upShut) {
        ::shutdown(local, SHUT_WR);  // pass the end of the host's data on
        upShut = true;
      }

      if (!localEof && down.size() < kBufferLimit) {
        const ssize_t n = ::recv(local, buf, std::min(sizeof buf, kBufferLimit - down.size()), 0);
        if (n > 0) {
          down.append(buf, static_cast<std::size_t>(n));
          progress = true;
        } else if (n == 0) {
          localEof = true;
          progress = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          localWantsIn = true;
        } else if (errno == EINTR) {
          progress = true;
        } else {
          return;
        }
      }

      if (!down.empty()) {
        ERR_clear_error();
        // After a "want" result OpenSSL expects the same bytes again. `down` only grows at its end
        // meanwhile, and the context allows the buffer to have moved.
        const int n = SSL_write(ssl, down.data(), static_cast<int>(std::min<std::size_t>(down.size(), 1 << 30)));
        if (n > 0) {
          down.erase(0, static_cast<std::size_t>(n));
          progress = true;
        } else {
          switch (SSL_get_error(ssl, n)) {
            case SSL_ERROR_WANT_READ: writeWantsIn = true; break;
            case SSL_ERROR_WANT_WRITE: writeWantsOut = true; break;
            default: return;
          }
        }
      }

      // Waiting for `down` to drain gives OpenSSL the server's last bytes before close_notify.
      // SSL_shutdown is called once, without waiting for the host's answer.
      if (localEof && down.empty()) {
        // The gRPC server closed the connection: tell the host and end.
        ERR_clear_error();
        SSL_shutdown(ssl);
        return;
      }
    }

    // Reading and writing each keep two flags since TLS can need to write in order to read, and
    // the other way round.
    const short netEvents = static_cast<short>((readWantsIn || writeWantsIn ? POLLIN : 0) |
                                               (readWantsOut || writeWantsOut ? POLLOUT : 0));
    const short localEvents =
        static_cast<short>((localWantsIn ? POLLIN : 0) | (localWantsOut ? POLLOUT : 0));
    if (netEvents == 0 && localEvents == 0) return;  // nothing left that could move
    // A descriptor of -1 makes poll skip the entry. With the real descriptor and no events, a
    // hang-up would still be reported and the loop would spin.
    pollfd fds[3] = {{netEvents != 0 ? net : -1, netEvents, 0},
                     {localEvents != 0 ? local : -1, localEvents, 0},
                     {stopFd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
    if (fds[2].revents != 0) return;
  }
}

}  // namespace

void RunTlsSession(SSL_CTX* ctx, UniqueFd conn, ChannelSink& sink, int stopFd,
                   std::chrono::steady_clock::time_point handshakeDeadline,
                   const TransportLogger& log) {
  if (!SetNonBlocking(conn.Get())) return;
  SslPtr ssl(SSL_new(ctx));
  if (!ssl || SSL_set_fd(ssl.get(), conn.Get()) != 1) {
    log.Debug("TLS handshake failed", {{"error", OpenSslError("creating TLS connection")}});
    return;
  }
  // The sink sees nothing before this succeeds, so a failed handshake never appears as a
  // connection at the gRPC server.
  if (!Handshake(ssl.get(), conn.Get(), stopFd, handshakeDeadline, log)) return;

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    log.Debug("TLS connection dropped", {{"error", SystemError("socketpair", "", errno)}});
    return;
  }
  UniqueFd local(pair[0]);
  UniqueFd remote(pair[1]);
  // Only `local` becomes non-blocking, as Pump must not stall on it; `remote` goes to the sink in
  // blocking mode.
  if (!SetNonBlocking(local.Get()) || !sink.Add(std::move(remote))) return;
  Pump(ssl.get(), conn.Get(), local.Get(), stopFd);
}

}  // namespace cbp
