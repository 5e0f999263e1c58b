/*
 * Keeps a few servers by key, each with a TLS context, perhaps one idle connection and the time of
 * last use. Take moves a connection out and Keep puts one back, while the context stays in its
 * entry. One mutex guards the map. Context, Keep, DropIdle and Clear move what they discard into a
 * local declared before the lock guard; locals die in reverse order, so closing happens after the
 * mutex is released and does not hold up other callers.
 */
#include "kube/connection_pool.h"

#include <vector>

namespace cbp::kube {

ConnectionPool& ConnectionPool::Process() {
  static ConnectionPool* const pool = new ConnectionPool();  // never destroyed: used until exit
  return *pool;
}

Result<std::shared_ptr<TlsContext>> ConnectionPool::Context(
    const std::string& key, const std::function<Result<std::shared_ptr<TlsContext>>()>& make) {
  std::vector<std::unique_ptr<Connection>> closing;  // closed after the lock
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = Clock::now();
  auto found = servers_.find(key);
  if (found != servers_.end() && now - found->second.lastUsed < kKeptConnectionIdle) {
    found->second.lastUsed = now;
    return found->second.tls;
  }
  // Running make under mu_ lets callers racing for one key build a single context. It must not
  // call back into the pool, which would lock mu_ twice.
  Result<std::shared_ptr<TlsContext>> made = make();
  if (!made) return made;
  // Moved out before the assignment below, which would otherwise close the old connection under
  // the lock.
  if (found != servers_.end()) closing.push_back(std::move(found->second.connection));
  servers_[key] = Server{*made, nullptr, now};
  trimLocked(closing);
  return made;
}

std::unique_ptr<Connection> ConnectionPool::Take(const std::string& key) {
  std::unique_ptr<Connection> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto found = servers_.find(key);
    if (found == servers_.end()) return nullptr;
    taken = std::move(found->second.connection);
    if (taken && Clock::now() - found->second.lastUsed >= kKeptConnectionIdle) taken.reset();
    if (taken) found->second.lastUsed = Clock::now();
  }
  // A connection the server closed while it was kept is of no use.
  if (taken && taken->PeerClosed()) return nullptr;
  return taken;
}

void ConnectionPool::Keep(const std::string& key, std::unique_ptr<Connection> connection) {
  if (!connection) return;
  std::vector<std::unique_ptr<Connection>> closing;  // closed after the lock
  connection->ReleaseBuffers();
  std::lock_guard<std::mutex> lock(mu_);
  Server& server = servers_[key];
  // Refreshed even when the incoming connection is discarded, since the server was just used.
  server.lastUsed = Clock::now();
  if (server.connection) {
    closing.push_back(std::move(connection));
  } else {
    server.connection = std::move(connection);
  }
  trimLocked(closing);
}

// The caller must hold mu_. With a limit of 4, a fifth server evicts the one with the earliest
// lastUsed.
void ConnectionPool::trimLocked(std::vector<std::unique_ptr<Connection>>& closing) {
  while (servers_.size() > kMaxKeptServers) {
    auto oldest = servers_.begin();
    for (auto it = servers_.begin(); it != servers_.end(); ++it) {
      if (it->second.lastUsed < oldest->second.lastUsed) oldest = it;
    }
    closing.push_back(std::move(oldest->second.connection));
    servers_.erase(oldest);
  }
}

std::size_t ConnectionPool::DropIdle() {
  std::vector<Server> dropped;  // closed after the lock
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = Clock::now();
  for (auto it = servers_.begin(); it != servers_.end();) {
    if (now - it->second.lastUsed >= kKeptConnectionIdle) {
      dropped.push_back(std::move(it->second));
      it = servers_.erase(it);
    } else {
      ++it;
    }
  }
  return dropped.size();
}

// Servers last used at 10:00 and 10:02 give 10:05, the first moment at which the >= test in
// DropIdle holds.
ConnectionPool::Clock::time_point ConnectionPool::NextExpiry() const {
  std::lock_guard<std::mutex> lock(mu_);
  auto next = Clock::time_point::max();
  for (const auto& [key, server] : servers_) next = std::min(next, server.lastUsed + kKeptConnectionIdle);
  return next;
}

void ConnectionPool::Clear() {
  std::map<std::string, Server> dropped;  // closed after the lock
  std::lock_guard<std::mutex> lock(mu_);
  dropped.swap(servers_);
}

}  // namespace cbp::kube
