/*
 * Lets gRPC reach the plugin through one multiplexed connection. gRPC dials a local proxy socket
 * in a temporary directory; the accept loop opens a session stream for each connection made there,
 * and a pump thread copies bytes both ways between the two. The connector owns the session, the
 * socket, the directory and the threads, and its destructor takes them down in a fixed order.
 */
#include "test_host/multiplexed_connector.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "plugin/framework/mux/session.h"

namespace cbp::testhost {
namespace {

Result<int> ConnectUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("socket: %s", std::strerror(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    return Fail(Errorf("connect %s: %s", path, std::strerror(err)));
  }
  return fd;
}

// Copies bytes between a local connection and a stream until both
// directions have ended.
void Pump(int a, int b) {
  // Copies one direction until end of data or an error, then shuts down only the write side of
  // `to`, so its reader sees the end while the other direction carries on.
  auto copy = [](int from, int to) {
    char buffer[65536];
    while (true) {
      const ssize_t n = ::read(from, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t done = 0; done < n;) {
        // send may take only part: of 65536 bytes it may take 40000, and the next turn sends the
        // other 25536. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that
        // would end the host.
        const ssize_t w = ::send(to, buffer + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
        if (w <= 0) return;
        done += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  };
  std::thread other([&] { copy(b, a); });
  copy(a, b);
  // Both descriptors are closed only after both directions are done, so neither copy can touch a
  // number that has been reused.
  other.join();
  ::close(a);
  ::close(b);
}

// Gives gRPC a Unix socket to dial: each connection made to it is carried
// by a new stream of the session.
class MultiplexedConnector final : public PluginConnector {
 public:
  MultiplexedConnector(std::shared_ptr<mux::Session> session, std::string dir, int listener,
                       std::optional<ChannelTls> tls)
      : session_(std::move(session)), dir_(std::move(dir)), listener_(listener) {
    direct_ = NewDirectConnector(dir_ + "/proxy", std::move(tls));
    // Started in the body, not in the initializer list: the loop uses mu_ and pumps_, which are
    // declared after acceptor_ and so constructed after it.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~MultiplexedConnector() override {
    // Set before the shutdown that wakes the blocked accept4, so the loop sees it on its next
    // check. The listener is closed only once the thread has been joined.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    session_->Close();  // ends every stream, so the pumps finish
    std::vector<std::thread> pumps;
    {
      std::lock_guard lock(mu_);
      // The acceptor has ended, so no pump can be added after this swap.
      pumps.swap(pumps_);
    }
    for (auto& pump : pumps) pump.join();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::shared_ptr<grpc::Channel> NewChannel(bool withClientCert) override {
    return direct_->NewChannel(withClientCert);
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      const int local = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (local < 0) {
        if (errno == EINTR) continue;
        return;
      }
      Result<int> stream = session_->Open();
      if (!stream) {
        ::close(local);
        // gRPC sees its connection dropped, and the loop goes on serving later ones.
        continue;
      }
      std::lock_guard lock(mu_);
      // The pump takes over both descriptors and closes them. Its thread object stays in the list
      // until the destructor joins it.
      pumps_.emplace_back(Pump, local, *stream);
    }
  }

  std::shared_ptr<mux::Session> session_;
  std::string dir_;
  int listener_;
  std::unique_ptr<PluginConnector> direct_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
};

}  // namespace

Result<std::unique_ptr<PluginConnector>> NewMultiplexedConnector(const std::string& address,
                                                                 std::optional<ChannelTls> tls) {
  Result<int> fd = ConnectUnix(address);
  if (!fd) return Fail(fd.error());
  Result<std::shared_ptr<mux::Session>> session = mux::Session::Start(*fd, mux::Role::kClient);
  if (!session) return Fail(session.error());

  // mkdtemp writes the final name over the X's, so this must be a writable array. The directory is
  // created with access for this user only.
  char dirTemplate[] = "/tmp/cbp-host-mux-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) return Fail(Errorf("mkdtemp: %s", std::strerror(errno)));
  const std::string dir = dirTemplate;
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir + "/proxy").c_str(), sizeof addr.sun_path - 1);
  // The socket already listens when the connector is built, so gRPC's first dial finds it. Its
  // path must match the "/proxy" one the constructor hands to the direct connector.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0) {
    const int err = errno;
    if (listener >= 0) ::close(listener);
    (*session)->Close();
    return Fail(Errorf("local proxy socket: %s", std::strerror(err)));
  }
  return std::unique_ptr<PluginConnector>(
      new MultiplexedConnector(std::move(*session), dir, listener, std::move(tls)));
}

}  // namespace cbp::testhost
