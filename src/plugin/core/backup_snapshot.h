// What the calls of one backup share. The backup server calls Execute once
// per Cluster, every time with the same Backup record: the first call of a
// backup reads discovery, the configuration and the lists, and later calls
// of that backup are served from what it read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/cancellation.h"
#include "util/error.h"

namespace cbp::core {

// Hands memory that is free again back to the system.
void ReleaseFreedMemory();

// Every read made for one backup, each made once.
class BackupSnapshot {
 public:
  // The value of `key`: read by `read` on the first call, and by no later
  // call while the snapshot lives. Calls that ask while the read is in
  // flight wait for it, and stop waiting when their own caller gives up. A
  // failed read (one that throws included) fails every call that waited on
  // it, with its error, and is not kept: the next call reads again. A read whose caller gave up is
  // taken over by a call still waiting.
  template <typename T>
  Result<std::shared_ptr<const T>> Once(const std::string& key,
                                        const std::function<Result<T>()>& read) {
    Result<std::shared_ptr<const void>> value =
        once(key, [&read, this]() -> Result<std::shared_ptr<const void>> {
          Result<T> made = read();
          if (!made) return Fail(made.error());
          // A snapshot's values are large and made of many blocks: their
          // memory goes back to the system when the snapshot goes, or, for
          // a value a call still held then, when that call lets it go.
          return std::shared_ptr<const void>(new const T(std::move(*made)),
                                             [alive = alive_](const void* value) {
                                               delete static_cast<const T*>(value);
                                               if (!alive->load()) ReleaseFreedMemory();
                                             });
        });
    if (!value) return Fail(value.error());
    return std::static_pointer_cast<const T>(*value);
  }

  // Reads that ran for this snapshot (not those served from it).
  long Reads() const;

  // Counts one more event of `key` (a read of some kind made for the
  // backup) and returns how many there were, this one included.
  long Count(const std::string& key);

  // How long ago the snapshot was made (its listing taken).
  std::chrono::steady_clock::duration Age() const { return std::chrono::steady_clock::now() - created_; }

  BackupSnapshot() = default;
  // Lets go of the values and hands their memory back to the system.
  ~BackupSnapshot();
  BackupSnapshot(const BackupSnapshot&) = delete;
  BackupSnapshot& operator=(const BackupSnapshot&) = delete;

 private:
  struct Entry;
  Result<std::shared_ptr<const void>> once(
      const std::string& key, const std::function<Result<std::shared_ptr<const void>>()>& read);

  const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
  long reads_ = 0;
  std::unordered_map<std::string, long> counts_;
  // False once the snapshot is gone: values let go after it trim themselves.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// `read`'s value through `snapshot` under `key`, or read afresh when there
// is no snapshot (a call that shares nothing).
template <typename T>
Result<std::shared_ptr<const T>> ReadShared(BackupSnapshot* snapshot, const std::string& key,
                                            const std::function<Result<T>()>& read) {
  if (snapshot != nullptr) return snapshot->Once<T>(key, read);
  Result<T> made = read();
  if (!made) return Fail(made.error());
  return std::make_shared<const T>(std::move(*made));
}

// Backups whose listings are held at once: several backups may run side
// by side, each calling for its Clusters in turn.
inline constexpr std::size_t kMaxSnapshotsHeld = 3;

// How long snapshots are kept.
struct SnapshotLimits {
  // Dropped when no call of the backup came for this long, and none holds
  // it: a call that runs longer keeps it.
  std::chrono::steady_clock::duration idle = std::chrono::minutes(5);
  // Dropped this long after it was made, however busy: a bound on memory.
  // (Calls stop using a listing once it is older than the configuration's
  // listing-max-age, 5 minutes by default.)
  std::chrono::steady_clock::duration maxAge = std::chrono::hours(1);
  // Snapshots held at once (those that hold only a backup's configuration
  // do not count); a new backup drops the one used least recently among
  // those no call holds, or, when calls hold them all, lists on its own.
  std::size_t maxSnapshots = kMaxSnapshotsHeld;
};

// The snapshots of the backups in progress, keyed by the Backup record's
// UID. Safe for concurrent use.
class SnapshotStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A store whose own thread drops expired snapshots. `clock` replaces the
  // steady clock (tests); without the thread, DropExpired does the work.
  explicit SnapshotStore(SnapshotLimits limits = {}, Clock clock = nullptr,
                         bool dropInBackground = true);
  ~SnapshotStore();
  SnapshotStore(const SnapshotStore&) = delete;
  SnapshotStore& operator=(const SnapshotStore&) = delete;

  // The snapshot of backup `uid`, made when none is held (the one used
  // least recently that no call holds is dropped first when the store is
  // full). Null when the store is full of snapshots that calls hold: the
  // call then lists on its own. Counts as a call of the backup.
  std::shared_ptr<BackupSnapshot> Get(const std::string& uid);

  // Marks backup `uid`'s snapshot as holding only its configuration (a
  // backup that lists anew for every Cluster): it takes no slot.
  void MarkConfigurationOnly(const std::string& uid);

  // Puts `fresh` in the place of `stale` as backup `uid`'s snapshot (a
  // newer listing of the same backup), unless the store holds another
  // snapshot for it by now; its age counts from now.
  void Replace(const std::string& uid, const std::shared_ptr<BackupSnapshot>& stale,
               std::shared_ptr<BackupSnapshot> fresh);

  // Drops the snapshots that are idle or old; returns how many went.
  std::size_t DropExpired();

  // The UIDs held, oldest first.
  std::vector<std::string> Held() const;

 private:
  struct Held_ {
    std::shared_ptr<BackupSnapshot> snapshot;
    std::chrono::steady_clock::time_point created, lastUsed;
    bool configurationOnly = false;
  };
  std::chrono::steady_clock::time_point now() const;
  // Moves the expired snapshots out of held_ into `dropped`, for the caller
  // to let go of once it no longer holds the lock.
  std::size_t dropExpiredLocked(std::chrono::steady_clock::time_point now,
                                std::vector<std::shared_ptr<BackupSnapshot>>& dropped);
  void dropLoop();

  const SnapshotLimits limits_;
  const Clock clock_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, Held_> held_;
  bool stopping_ = false;
  std::thread dropper_;
};

}  // namespace cbp::core
