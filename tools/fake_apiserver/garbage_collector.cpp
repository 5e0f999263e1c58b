/*
 * Finds objects whose owners or Cluster no longer exist and deletes them from the store, on a
 * background thread that the constructor starts and Stop joins. Each sweep lists the orphans under
 * the shared store lock, then compares them with the first-seen times kept from the sweep before.
 * It takes the exclusive lock only when some have outlasted the grace period, and judges those
 * again, since the store may have changed between the two locks.
 */
#include "fake_apiserver/garbage_collector.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace cbp::fake {
namespace {

constexpr std::string_view kAddonsGroup = "addons.cluster.x-k8s.io";
constexpr std::string_view kBindingPlural = "clusterresourcesetbindings";
constexpr std::string_view kClusterGroup = "cluster.x-k8s.io";
constexpr std::string_view kClusterPlural = "clusters";

int FindResource(const ResourceTable& table, std::string_view group, std::string_view plural) {
  const auto& types = table.Types();
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (types[i].group == group && types[i].plural == plural) return static_cast<int>(i);
  }
  return -1;
}

// The Cluster a binding belongs to: spec.clusterName, else its own name.
std::string BindingCluster(const StoredObject& binding) {
  // The stored tail lacks its opening brace, so one is put back. With exceptions off, malformed
  // JSON gives a discarded value that is not an object, and the binding's own name is used.
  const nlohmann::json obj = nlohmann::json::parse("{" + binding.tail, nullptr, false);
  if (obj.is_object()) {
    const auto spec = obj.find("spec");
    if (spec != obj.end() && spec->is_object()) {
      const auto name = spec->find("clusterName");
      if (name != spec->end() && name->is_string() && !name->get<std::string>().empty()) {
        return name->get<std::string>();
      }
    }
  }
  return binding.name;
}

}  // namespace

GarbageCollector::GarbageCollector(const ResourceTable& table, ObjectStore& store,
                                   std::shared_mutex& storeMu, std::chrono::milliseconds grace,
                                   std::chrono::milliseconds interval)
    : table_(table),
      store_(store),
      storeMu_(storeMu),
      grace_(grace),
      interval_(std::max(interval, std::chrono::milliseconds(1))),
      bindingId_(FindResource(table, kAddonsGroup, kBindingPlural)),
      clusterId_(FindResource(table, kClusterGroup, kClusterPlural)) {
  // Started in the body, when every member that run() uses is initialised.
  thread_ = std::thread([this] { run(); });
}

GarbageCollector::~GarbageCollector() { Stop(); }

void GarbageCollector::Stop() {
  {
    std::lock_guard<std::mutex> lock(stopMu_);
    // Set under the mutex, so the change cannot slip between run()'s check of the flag and its
    // wait, where the notification would be missed.
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::vector<CollectedObject> GarbageCollector::Collected() const {
  std::lock_guard<std::mutex> lock(collectedMu_);
  return collected_;
}

void GarbageCollector::run() {
  std::unique_lock<std::mutex> lock(stopMu_);
  while (!stopCv_.wait_for(lock, interval_, [this] { return stopping_; })) {
    // Released while sweeping so that Stop can set the flag meanwhile; its join then waits for
    // this sweep to end.
    lock.unlock();
    sweep(std::chrono::steady_clock::now());
    lock.lock();
  }
}

std::string GarbageCollector::orphanReason(int id, const StoredObject& o) const {
  // One living owner keeps the object. The emptiness test matters because none_of is true for an
  // empty list, which would condemn every object without owners.
  if (!o.ownerUIDs.empty() &&
      std::none_of(o.ownerUIDs.begin(), o.ownerUIDs.end(),
                   [&](const std::string& uid) { return store_.HasUID(uid); })) {
    return "every owner is gone";
  }
  if (id == bindingId_ && clusterId_ >= 0) {
    const std::string cluster = BindingCluster(o);
    if (store_.Find(clusterId_, o.ns, cluster) == nullptr) {
      return Sprintf("Cluster %q does not exist", cluster);
    }
  }
  return "";
}

std::vector<GarbageCollector::Orphan> GarbageCollector::findOrphans() const {
  std::vector<Orphan> out;
  std::shared_lock<std::shared_mutex> lock(storeMu_);
  for (int id = 0; id < static_cast<int>(table_.Types().size()); ++id) {
    for (const StoredObject& o : store_.Objects(id)) {
      if (std::string reason = orphanReason(id, o); !reason.empty()) {
        out.push_back({id, o.ns, o.name, o.uid, std::move(reason)});
      }
    }
  }
  return out;
}

void GarbageCollector::sweep(std::chrono::steady_clock::time_point now) {
  std::vector<Orphan> orphans = findOrphans();
  // Rebuilt each sweep, so an object no longer orphaned loses its start time and gets a full grace
  // period if orphaned again. With a grace of 300 ms, one first seen at 1000 ms is due in the
  // first sweep at or after 1300 ms.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> since;
  std::vector<Orphan> due;
  for (Orphan& o : orphans) {
    auto it = since_.find(o.uid);
    const auto first = it == since_.end() ? now : it->second;
    if (now - first >= grace_) {
      due.push_back(std::move(o));
    } else {
      since.emplace(o.uid, first);
    }
  }
  since_ = std::move(since);
  if (due.empty()) return;

  std::unique_lock<std::shared_mutex> lock(storeMu_);
  for (const Orphan& o : due) {
    // Meanwhile the object may have been replaced by one of the same name,
    // or an owner or Cluster may have come.
    const StoredObject* current = store_.Find(o.id, o.ns, o.name);
    // Comparing uids spares a new object that took the old one's name.
    if (current == nullptr || current->uid != o.uid || orphanReason(o.id, *current).empty()) {
      continue;
    }
    store_.Erase(o.id, o.ns, o.name);
    store_.NextResourceVersion();
    const ResourceType& type = table_.Types()[o.id];
    std::lock_guard<std::mutex> record(collectedMu_);
    collected_.push_back({type.group, type.plural, o.ns, o.name, o.reason});
  }
}

}  // namespace cbp::fake
