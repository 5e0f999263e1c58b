#include "plugin/framework/transport/unix_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include "plugin/framework/transport/socket_group.h"
#include "util/system_error.h"

namespace cbp {
namespace {

// Accept errors after which the next connection may well succeed.
bool TemporaryAcceptError(int err) {
  return err == ECONNABORTED || err == EMFILE || err == ENFILE || err == ENOBUFS ||
         err == ENOMEM || err == EPROTO || err == EPERM;
}

// Reserves a fresh path in `dir` and returns it; the file is gone again.
Result<std::string> ReserveSocketPath(const std::string& dir) {
  std::random_device random;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const std::string path = SocketPath(dir, static_cast<std::uint32_t>(random()));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(SystemError("open", path, errno));
    }
    ::close(fd);
    if (::unlink(path.c_str()) != 0) return Fail(SystemError("remove", path, errno));
    return path;
  }
  return Fail(Errorf("open %s: no free socket name found", SocketPath(dir, 0)));
}

}  // namespace

std::string SocketPath(const std::string& dir, std::uint32_t random) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  return path + "plugin" + std::to_string(random);
}

UnixListener::UnixListener(std::string path, UniqueFd socket, UniqueFd wake)
    : path_(std::move(path)), socket_(std::move(socket)), wake_(std::move(wake)) {}

UnixListener::~UnixListener() { Close(); }

Result<std::optional<UniqueFd>> UnixListener::Accept() {
  while (!closed_.load()) {
    pollfd fds[2] = {{socket_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("accept unix", path_, errno));
    }
    if (fds[1].revents != 0 || closed_.load()) break;
    const int fd = ::accept4(socket_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      acceptBackoffMs_ = 0;
      return std::optional<UniqueFd>(UniqueFd(fd));
    }
    const int err = errno;
    if (err == EINTR || err == EAGAIN) continue;
    if (!TemporaryAcceptError(err)) return Fail(SystemError("accept unix", path_, err));
    // Out of descriptors or memory for the moment: wait a little (growing
    // up to a second) instead of spinning, then try again.
    acceptBackoffMs_ = std::min(acceptBackoffMs_ == 0 ? 5 : acceptBackoffMs_ * 2, 1000);
    pollfd wake = {wake_.Get(), POLLIN, 0};
    ::poll(&wake, 1, acceptBackoffMs_);
  }
  return std::optional<UniqueFd>();
}

void UnixListener::Close() {
  std::lock_guard<std::mutex> lock(closeMu_);
  if (closed_.exchange(true)) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.Get(), &one, sizeof one);
  ::shutdown(socket_.Get(), SHUT_RDWR);
  ::unlink(path_.c_str());
  // The descriptors stay open until destruction so that a concurrent Accept
  // never polls a descriptor number that was reused meanwhile.
}

Result<std::unique_ptr<UnixListener>> CreateUnixListener(const std::string& dir,
                                                         const std::string& group) {
  Result<std::string> path = ReserveSocketPath(dir);
  if (!path) return Fail(path.error());

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path->size() >= sizeof addr.sun_path) {
    return Fail(Errorf("listen unix %s: socket path too long", *path));
  }
  std::copy(path->begin(), path->end(), addr.sun_path);

  // The group is known before the socket exists, and the socket file has
  // its group and mode before it accepts a connection.
  std::optional<gid_t> gid;
  if (!group.empty()) {
    Result<gid_t> resolved = ResolveGroup(group);
    if (!resolved) return Fail(resolved.error());
    gid = *resolved;
  }
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return Fail(SystemError("listen unix", *path, errno));
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(SystemError("listen unix", *path, errno));
  }
  if (gid) {
    if (Status applied = ApplySocketGroup(*path, *gid); !applied) {
      ::unlink(path->c_str());
      return Fail(applied.error());
    }
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake || ::listen(socket.Get(), SOMAXCONN) != 0) {
    const int err = errno;
    ::unlink(path->c_str());
    return Fail(SystemError("listen unix", *path, err));
  }
  // From here on the listener owns the socket file.
  auto listener = std::unique_ptr<UnixListener>(
      new UnixListener(*path, std::move(socket), std::move(wake)));
  return listener;
}

}  // namespace cbp
