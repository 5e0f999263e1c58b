#include "plugin/core/backup_snapshot.h"

#include <malloc.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "kube/connection_pool.h"

namespace cbp::core {

void ReleaseFreedMemory() { malloc_trim(0); }

// One key's read: in flight, done, or failed. A read abandoned by its
// caller leaves no entry behind.
struct BackupSnapshot::Entry {
  enum class State { kReading, kDone, kFailed, kAbandoned };
  State state = State::kReading;
  std::shared_ptr<const void> value;
  std::optional<Error> error;
};

Result<std::shared_ptr<const void>> BackupSnapshot::once(
    const std::string& key, const std::function<Result<std::shared_ptr<const void>>()>& read) {
  using State = Entry::State;
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    std::shared_ptr<Entry>& slot = entries_[key];
    if (!slot) {
      // This call reads; others wait for it.
      const std::shared_ptr<Entry> mine = slot = std::make_shared<Entry>();
      ++reads_;
      lock.unlock();
      // A read that throws (memory exhausted while decoding, a thread that
      // cannot start) fails like one that returns its error: the entry must
      // not stay "in flight", or every later call would wait on it forever.
      Result<std::shared_ptr<const void>> made = [&]() -> Result<std::shared_ptr<const void>> {
        try {
          return read();
        } catch (...) {
          return Fail(CurrentExceptionError(Sprintf("reading %q", key)));
        }
      }();
      const bool gaveUp = !made && CancellationScope::Cancelled();
      lock.lock();
      if (made) {
        mine->state = State::kDone;
        mine->value = *made;
      } else {
        mine->state = gaveUp ? State::kAbandoned : State::kFailed;
        mine->error = made.error();
        if (auto at = entries_.find(key); at != entries_.end() && at->second == mine) {
          entries_.erase(at);
        }
      }
      changed_.notify_all();
      return made;
    }
    const std::shared_ptr<Entry> entry = slot;
    while (entry->state == State::kReading) {
      if (CancellationScope::Cancelled()) {
        return Fail(Errorf("the call was cancelled by its caller"));
      }
      // Polled so that a caller who gives up is noticed while waiting.
      changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (entry->state == State::kDone) return entry->value;
    if (entry->state == State::kFailed) return Fail(*entry->error);
    // Abandoned by its reader: read it here, or wait for whoever took over.
  }
}

BackupSnapshot::~BackupSnapshot() {
  entries_.clear();
  alive_->store(false);
  ReleaseFreedMemory();
}

long BackupSnapshot::Count(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  return ++counts_[key];
}

long BackupSnapshot::Reads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reads_;
}

SnapshotStore::SnapshotStore(SnapshotLimits limits, Clock clock, bool dropInBackground)
    : limits_(limits), clock_(std::move(clock)) {
  if (dropInBackground) dropper_ = std::thread([this] { dropLoop(); });
}

SnapshotStore::~SnapshotStore() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (dropper_.joinable()) dropper_.join();
}

std::chrono::steady_clock::time_point SnapshotStore::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::shared_ptr<BackupSnapshot> SnapshotStore::Get(const std::string& uid) {
  std::vector<std::shared_ptr<BackupSnapshot>> dropped;  // let go after the lock
  std::lock_guard<std::mutex> lock(mu_);
  const auto at = now();
  dropExpiredLocked(at, dropped);
  if (auto found = held_.find(uid); found != held_.end()) {
    found->second.lastUsed = at;
    return found->second.snapshot;
  }
  const std::size_t limit = std::max<std::size_t>(limits_.maxSnapshots, 1);
  auto counted = [&] {
    return static_cast<std::size_t>(std::count_if(held_.begin(), held_.end(), [](const auto& entry) {
      return !entry.second.configurationOnly;
    }));
  };
  while (counted() >= limit) {
    // The one used least recently among those no call holds (the store's
    // own reference is the only one).
    auto victim = held_.end();
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->second.configurationOnly || it->second.snapshot.use_count() > 1) continue;
      if (victim == held_.end() || it->second.lastUsed < victim->second.lastUsed) victim = it;
    }
    // Every slot serves a call in flight: this call lists on its own
    // rather than push out a listing that calls still use.
    if (victim == held_.end()) return nullptr;
    dropped.push_back(std::move(victim->second.snapshot));
    held_.erase(victim);
  }
  auto snapshot = std::make_shared<BackupSnapshot>();
  held_.emplace(uid, Held_{snapshot, at, at});
  wake_.notify_all();
  return snapshot;
}

void SnapshotStore::MarkConfigurationOnly(const std::string& uid) {
  std::lock_guard<std::mutex> lock(mu_);
  if (const auto found = held_.find(uid); found != held_.end()) found->second.configurationOnly = true;
}

void SnapshotStore::Replace(const std::string& uid, const std::shared_ptr<BackupSnapshot>& stale,
                            std::shared_ptr<BackupSnapshot> fresh) {
  std::shared_ptr<BackupSnapshot> dropped;  // let go after the lock
  std::lock_guard<std::mutex> lock(mu_);
  const auto found = held_.find(uid);
  if (found == held_.end() || found->second.snapshot != stale) return;
  const auto at = now();
  dropped = std::exchange(found->second.snapshot, std::move(fresh));
  found->second.created = found->second.lastUsed = at;
  wake_.notify_all();
}

std::size_t SnapshotStore::dropExpiredLocked(std::chrono::steady_clock::time_point at,
                                             std::vector<std::shared_ptr<BackupSnapshot>>& dropped) {
  std::size_t count = 0;
  for (auto it = held_.begin(); it != held_.end();) {
    Held_& held = it->second;
    // A snapshot that a call still holds is not idle, however long the call
    // runs (a round's first call may take longer than the idle limit on a
    // large cluster): its idle time counts from the last time it was seen
    // held, not from when the call began.
    if (held.snapshot.use_count() > 1) held.lastUsed = at;
    if (at - held.lastUsed >= limits_.idle || at - held.created >= limits_.maxAge) {
      dropped.push_back(std::move(held.snapshot));
      it = held_.erase(it);
      ++count;
    } else {
      ++it;
    }
  }
  return count;
}

std::size_t SnapshotStore::DropExpired() {
  std::vector<std::shared_ptr<BackupSnapshot>> dropped;  // let go after the lock
  std::lock_guard<std::mutex> lock(mu_);
  return dropExpiredLocked(now(), dropped);
}

std::vector<std::string> SnapshotStore::Held() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> byAge;
  for (const auto& [uid, held] : held_) byAge.emplace_back(held.created, uid);
  std::sort(byAge.begin(), byAge.end());
  std::vector<std::string> out;
  for (auto& [created, uid] : byAge) out.push_back(std::move(uid));
  return out;
}

void SnapshotStore::dropLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    // Wake when the next snapshot may expire (at most a minute ahead).
    auto next = now() + std::chrono::minutes(1);
    for (const auto& [uid, held] : held_) {
      next = std::min({next, held.lastUsed + limits_.idle, held.created + limits_.maxAge});
      // One that a call holds is looked at again a quarter of the idle
      // limit later, so that it lives at least three quarters of the limit
      // after the call lets it go.
      if (held.snapshot.use_count() > 1) next = std::min(next, now() + limits_.idle / 4);
    }
    // The connection a call left for the next goes after the same idle
    // limit (on the real clock only: a test's clock is not the pool's).
    if (!clock_) next = std::min(next, kube::ConnectionPool::Process().NextExpiry());
    wake_.wait_until(lock, next);
    if (stopping_) break;
    std::vector<std::shared_ptr<BackupSnapshot>> dropped;
    dropExpiredLocked(now(), dropped);
    lock.unlock();
    dropped.clear();  // the snapshots' memory goes back while calls may go on
    if (!clock_) kube::ConnectionPool::Process().DropIdle();
    lock.lock();
  }
}

}  // namespace cbp::core
