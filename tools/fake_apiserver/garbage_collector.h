// The fake server's stand-in for a cluster's garbage collector and the
// Cluster API controller that removes ClusterResourceSetBindings of
// deleted Clusters: a background thread that sweeps the store and deletes
// what has been orphaned for longer than a grace period.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fake_apiserver/fake_apiserver.h"
#include "fake_apiserver/object_store.h"
#include "fake_apiserver/resource_table.h"

namespace cbp::fake {

class GarbageCollector {
 public:
  // Starts sweeping every `interval`; an object found orphaned in every
  // sweep for `grace` is deleted. `storeMu` guards `store` (held shared to
  // look, alone to delete); all must outlive the collector.
  GarbageCollector(const ResourceTable& table, ObjectStore& store, std::shared_mutex& storeMu,
                   std::chrono::milliseconds grace, std::chrono::milliseconds interval);
  ~GarbageCollector();  // stops the thread

  // Stops sweeping and waits for a sweep in progress; idempotent. What was
  // collected stays readable.
  void Stop();

  GarbageCollector(const GarbageCollector&) = delete;
  GarbageCollector& operator=(const GarbageCollector&) = delete;

  // What was deleted, in order.
  std::vector<CollectedObject> Collected() const;

 private:
  struct Orphan {
    int id;
    std::string ns, name, uid, reason;
  };
  void run();
  // Why `o` of resource `id` is to be collected; "" when it is not. The
  // store lock is held.
  std::string orphanReason(int id, const StoredObject& o) const;
  // The objects orphaned now, each with the reason.
  std::vector<Orphan> findOrphans() const;
  void sweep(std::chrono::steady_clock::time_point now);

  const ResourceTable& table_;
  ObjectStore& store_;
  std::shared_mutex& storeMu_;
  const std::chrono::milliseconds grace_, interval_;
  int bindingId_ = -1, clusterId_ = -1;  // -1 when the table does not serve them

  // uid -> when it was first seen orphaned; only the sweeping thread uses it.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> since_;

  mutable std::mutex collectedMu_;
  std::vector<CollectedObject> collected_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace cbp::fake
