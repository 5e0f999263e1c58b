// The Unix domain socket the host connects to: created under a fresh
// random name, optionally handed to a group, removed when closed.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "plugin/framework/transport/connection_source.h"
#include "util/error.h"
#include "util/unique_fd.h"

namespace cbp {

// A listening Unix stream socket. Accept yields the accepted connections.
// Close stops accepting, closes the socket and removes the socket file.
class UnixListener final : public ConnectionSource {
 public:
  ~UnixListener() override;

  // The socket file's path.
  const std::string& Path() const { return path_; }

  Result<std::optional<UniqueFd>> Accept() override;
  void Close() override;

 private:
  friend Result<std::unique_ptr<UnixListener>> CreateUnixListener(const std::string&,
                                                                  const std::string&);
  UnixListener(std::string path, UniqueFd socket, UniqueFd wake);

  const std::string path_;
  UniqueFd socket_;
  UniqueFd wake_;  // an eventfd that wakes Accept when the listener closes
  std::atomic<bool> closed_{false};
  std::mutex closeMu_;
  int acceptBackoffMs_ = 0;
};

// The socket path in `dir`: `dir`, "/" unless `dir` ends with one, "plugin"
// and the decimal form of `random`.
std::string SocketPath(const std::string& dir, std::uint32_t random);

// Creates the socket in `dir`: reserves a fresh name by creating a new empty
// file exclusively (mode 0600, another random name while the name is
// taken), removes that file, binds and listens there. When `group` is not
// empty, hands the socket file to that group with mode 0660 (see
// ResolveGroup and ApplySocketGroup). On any failure nothing is left behind.
Result<std::unique_ptr<UnixListener>> CreateUnixListener(const std::string& dir,
                                                         const std::string& group);

}  // namespace cbp
