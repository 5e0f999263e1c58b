// What a process keeps between the calls it serves, per server: one TLS
// context, whose last session the next connections resume, and the first
// connection of the last call, kept open for the next call. A call thus
// makes at most one full TLS handshake, and a call that follows another
// within the idle limit makes none.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kube/http_connection.h"
#include "util/error.h"

namespace cbp::kube {

// How long a kept connection (and its server's TLS context) stays unused
// before it is closed: the idle limit of a backup's shared listing.
inline constexpr std::chrono::minutes kKeptConnectionIdle{5};

// Servers kept at once; the one used least recently goes first.
inline constexpr std::size_t kMaxKeptServers = 4;

class ConnectionPool {
 public:
  using Clock = std::chrono::steady_clock;

  // The process's pool.
  static ConnectionPool& Process();

  ConnectionPool() = default;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The TLS context of server `key`: the kept one, else one made by `make`
  // and kept. `key` names everything a connection's identity depends on
  // (address, proxy, server name, roots, client certificate).
  Result<std::shared_ptr<TlsContext>> Context(
      const std::string& key, const std::function<Result<std::shared_ptr<TlsContext>>()>& make);

  // The connection kept for server `key`, if one is kept, has been idle
  // less than the limit and is still open; it leaves the pool.
  std::unique_ptr<Connection> Take(const std::string& key);

  // Keeps `connection`, which has just finished an answer, for server
  // `key`, unless a connection is kept for it already (it then closes).
  void Keep(const std::string& key, std::unique_ptr<Connection> connection);

  // Closes the connections and forgets the contexts idle for the limit or
  // longer; returns how many servers went.
  std::size_t DropIdle();

  // When the next server would go idle; max() when none is kept.
  Clock::time_point NextExpiry() const;

  // Closes every kept connection and forgets every context.
  void Clear();

 private:
  struct Server {
    std::shared_ptr<TlsContext> tls;
    std::unique_ptr<Connection> connection;
    Clock::time_point lastUsed;
  };
  // Drops the least recently used servers while more than the limit are
  // kept; their connections go to `closing`, closed after the lock.
  void trimLocked(std::vector<std::unique_ptr<Connection>>& closing);

  mutable std::mutex mu_;
  std::map<std::string, Server> servers_;
};

}  // namespace cbp::kube
