#include "plugin/core/discoverer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include "kube/paging_guard.h"
#include "plugin/core/resource_rules.h"
#include "util/cancellation.h"

namespace cbp::core {

Result<std::unique_ptr<Discoverer>> NewDiscoverer(const kube::ClientConfig& config) {
  Result<std::unique_ptr<kube::ApiClient>> client = kube::ApiClient::New(config);
  if (!client) return Fail(client.error());
  return std::make_unique<Discoverer>(std::shared_ptr<kube::ApiClient>(std::move(*client)));
}

Discoverer::~Discoverer() {
  if (!listed_ || snapshot_) return;
  ReleaseFreedMemory();
}

Result<kube::RecordStore> Discoverer::ListResources(const FieldLogger& logger,
                                                    const std::string& ns,
                                                    const ListResourceOption& option) {
  logger.Info("listing eligible resources from API server");
  Result<std::shared_ptr<const std::vector<kube::APIResourceList>>> discovered = Discovery();
  if (!discovered) {
    return Fail(Error::Wrap(discovered.error(), "failed to list server prederred resources"));
  }
  std::vector<kube::APIResourceList> lists =
      option.Predicate ? FilterResources(**discovered, *option.Predicate) : **discovered;
  logger.Debugf("%d eligible GVs found", lists.size());

  if (option.NamespacedOnly) {
    for (auto& list : lists) {
      std::erase_if(list.Resources, [](const kube::APIResource& r) { return !r.Namespaced; });
    }
  }
  // One job a resource, in discovery's order.
  std::vector<ListJob> jobs;
  for (const auto& list : lists) {
    logger.Debugf("%d GVRs found for %q", list.Resources.size(), list.GroupVersion);
    Result<kube::GroupVersion> gv = kube::ParseGroupVersion(list.GroupVersion);
    if (!gv) {
      return Fail(Wrapf(gv.error(), "failed to parse group version for GV %q", list.GroupVersion));
    }
    for (const auto& resource : list.Resources) {
      jobs.push_back({{gv->Group, gv->Version, resource.Name},
                      {gv->Group, gv->Version, resource.Kind},
                      resource.Namespaced ? ns : std::string(),
                      {}});
    }
  }
  Result<kube::RecordStore> result = ListJobs(logger, jobs, option.Progress);
  if (!result) return result;
  logger.Infof("%d eligible resources found from API server", result->size());
  return result;
}

Result<kube::RecordStore> Discoverer::ListJobs(
    const FieldLogger& logger, const std::vector<ListJob>& jobs,
    const std::function<void(const std::string&, std::size_t, std::size_t)>& progress,
    const std::function<bool(const Error&)>& skipGone) {
  listed_ = true;
  // Each resource is logged as it is listed, unless gone resources are
  // skipped (a scan across the whole cluster, which logs what it finds).
  const bool report = !skipGone;
  // Workers take the jobs in order, each on its own connection, and write
  // the records into a store of their own; this thread gathers their lists
  // in order, so the result and the first error are those of a sequential
  // listing. The result then takes the records in order and the memory of
  // the workers' stores.
  struct Listed {
    kube::RecordStore* part;
    std::size_t first, last;  // the job's records in `part`
  };
  struct Shared {
    std::mutex mu;
    std::condition_variable changed;
    // Taken by the workers without the lock: the next job, and the last
    // one that may start (none after a failed one).
    std::atomic<std::size_t> next = 0;
    std::atomic<std::size_t> stopAt = SIZE_MAX;
    // The job whose result this thread waits for: only its end wakes it,
    // and by then the jobs before it have ended too.
    std::size_t awaited = SIZE_MAX;
    std::vector<std::optional<Result<Listed>>> results;
    std::atomic<bool> cancelled = false;
  } shared;
  shared.results.resize(jobs.size());
  const std::vector<kube::ApiClient*> clients = listClients();
  // One worker: takes jobs until none is left or one failed. A job that
  // throws (memory exhausted while decoding a page) fails like one that
  // returns its error.
  auto work = [&](kube::ApiClient& client, kube::RecordStore& part) {
    while (true) {
      const std::size_t index = shared.next.fetch_add(1);
      if (index >= jobs.size() || index > shared.stopAt.load()) return;
      const ListJob& job = jobs[index];
      const std::size_t first = part.size();
      std::optional<Error> failed;
      try {
        if (report) logger.Infof("listing resources for %q", job.gvr.GR().String());
        Status listed = listSpecificResources(client, logger, job, part);
        // A resource whose list is gone keeps the pages listed before.
        if (!listed && !(skipGone && skipGone(listed.error()))) failed = listed.error();
      } catch (...) {
        failed = CurrentExceptionError(Sprintf("listing resource %q", job.gvr.String()));
      }
      if (failed) {
        part.Truncate(first);
        // No job after this one starts.
        std::size_t stop = shared.stopAt.load();
        while (index < stop && !shared.stopAt.compare_exchange_weak(stop, index)) {
        }
      }
      bool awaited;
      {
        std::lock_guard<std::mutex> lock(shared.mu);
        if (!failed) {
          shared.results[index].emplace(Listed{&part, first, part.size()});
        } else {
          shared.results[index].emplace(Fail(std::move(*failed)));
        }
        awaited = index == shared.awaited;
      }
      // Woken outside the lock, so that the waiter does not wake to a lock
      // still held.
      if (awaited) shared.changed.notify_all();
    }
  };
  // A worker thread answers to `shared.cancelled`, which this thread sets
  // when its own caller gives up or a list failed.
  auto workOnThread = [&](kube::ApiClient& client, kube::RecordStore& part) {
    CancellationScope scope([&shared] { return shared.cancelled.load(); });
    work(client, part);
  };
  const std::size_t width = std::min(clients.size(), jobs.size());
  std::vector<kube::RecordStore> parts(width);
  std::vector<std::thread> workers;
  workers.reserve(width);
  // However this function ends (an exception included), nothing more is
  // started and every started worker is joined before `shared` goes.
  struct JoinAll {
    Shared& shared;
    std::vector<std::thread>& workers;
    bool done = false;
    // `cancel`: the lists still running are stopped.
    void Finish(bool cancel) {
      if (done) return;
      done = true;
      shared.stopAt = 0;
      if (cancel) shared.cancelled = true;
      for (auto& worker : workers) {
        if (worker.joinable()) worker.join();
      }
    }
    ~JoinAll() { Finish(true); }
  } joinAll{shared, workers};
  // Every list runs on a thread of its own, this call's connection
  // included, so that this thread can watch for its caller giving up. A
  // thread that cannot start leaves its connection unused: fewer lists run
  // side by side.
  for (std::size_t k = 0; k < width; ++k) {
    try {
      workers.push_back(startThread_([&workOnThread, &clients, &parts, k] {
        workOnThread(*clients[k], parts[k]);
      }));
    } catch (const std::system_error& e) {
      logger.Warnf("listing with %d connections: a list thread could not start: %s", k, e.what());
      break;
    }
  }
  // No thread at all: this thread lists alone, answering to its own caller.
  if (workers.empty() && width > 0) work(*clients[0], parts[0]);

  std::vector<Listed> gathered;
  std::size_t total = 0;
  std::optional<Error> failure;
  for (std::size_t index = 0; index < jobs.size(); ++index) {
    std::unique_lock<std::mutex> lock(shared.mu);
    while (!shared.results[index]) {
      if (CancellationScope::Cancelled()) shared.cancelled = true;
      shared.awaited = index;
      shared.changed.wait_for(lock, std::chrono::milliseconds(100));
    }
    shared.awaited = SIZE_MAX;
    Result<Listed>& listed = *shared.results[index];
    if (!listed) {
      failure = listed.error();
      break;
    }
    lock.unlock();
    if (report) {
      const std::string resource = jobs[index].gvr.GR().String();
      logger.Infof("%d eligible resources found for %q", listed->last - listed->first, resource);
      if (progress) progress(resource, index + 1, jobs.size());
    }
    gathered.push_back(*listed);
    total += listed->last - listed->first;
  }
  // After a failure the lists still running are of no use: they are
  // stopped. Otherwise every list has ended already.
  joinAll.Finish(failure.has_value());
  // The extra connections each hold a read buffer; the rest of the call
  // reads on its own connection.
  extraClients_.clear();
  if (failure) return Fail(*failure);
  kube::RecordStore result;
  result.Reserve(total);
  for (const Listed& listed : gathered) {
    result.AppendFrom(*listed.part, listed.first, listed.last);
    // A part's jobs come in order: what it held up to here is copied.
    listed.part->ReleaseBefore(listed.last);
  }
  for (kube::RecordStore& part : parts) result.Adopt(std::move(part));
  result.Seal();
  return result;
}

std::vector<kube::ApiClient*> Discoverer::listClients() {
  std::vector<kube::ApiClient*> clients{client_.get()};
  while (config_ && extraClients_.size() + 1 < kListsInFlight) {
    Result<std::unique_ptr<kube::ApiClient>> more = kube::ApiClient::New(*config_);
    if (!more) break;  // the call's own connection still lists
    // Closed when the listing is done; only the call's own connection is
    // kept for the next call.
    (*more)->KeepNoConnection();
    extraClients_.push_back(std::move(*more));
  }
  for (const auto& extra : extraClients_) clients.push_back(extra.get());
  return clients;
}

Result<std::shared_ptr<const kube::RecordStore>> Discoverer::ListEligible(
    const FieldLogger& logger, const std::string& ns, const ListResourceOption& option) {
  const std::string key = Sprintf("eligible|%s|%s|%t", ns,
                                  option.Predicate ? option.Predicate->Key() : std::string("*"),
                                  option.NamespacedOnly);
  return Shared<kube::RecordStore>(key, [&] { return ListResources(logger, ns, option); });
}

Result<std::shared_ptr<const Graph>> Discoverer::GraphOf(
    const FieldLogger& logger, std::shared_ptr<const kube::RecordStore> records) {
  // The graph points into the records: they live as long as it does.
  struct Built {
    std::shared_ptr<const kube::RecordStore> records;
    Graph graph;
  };
  const std::string key =
      "graph|" + std::to_string(reinterpret_cast<std::uintptr_t>(records.get()));
  Result<std::shared_ptr<const Built>> built = Shared<Built>(key, [&]() -> Result<Built> {
    Built made{records, Graph(logger)};
    if (Status ok = made.graph.Build(*made.records); !ok) return Fail(ok.error());
    return made;
  });
  if (!built) return Fail(built.error());
  return std::shared_ptr<const Graph>(*built, &(*built)->graph);
}

Result<std::shared_ptr<const std::vector<kube::APIResourceList>>> Discoverer::Discovery() {
  return Shared<std::vector<kube::APIResourceList>>(
      "discovery", [&] { return client_->ServerPreferredResources(); });
}

bool Discoverer::ListPaysOff(const kube::GroupVersionResource& gvr, const std::string& ns,
                             std::size_t objects) {
  if (!snapshot_) return false;
  const std::size_t pages = std::max<std::size_t>(
      1, (objects + static_cast<std::size_t>(kListPageSize) - 1) /
             static_cast<std::size_t>(kListPageSize));
  const long reads = snapshot_->Count(Sprintf("single|%s|%s", gvr.String(), ns));
  return static_cast<std::size_t>(reads) > pages;
}

Status Discoverer::ForEachObject(const kube::GroupVersionResource& gvr, const std::string& ns,
                                 std::span<const std::string_view> members,
                                 const std::function<void(const nlohmann::json&)>& each,
                                 const std::function<void()>& restart) {
  kube::ListOptions options;
  options.Limit = kListPageSize;
  Status listed = kube::ReadPages(
      std::move(options),
      [&](const kube::ListOptions& at) -> Result<std::string> {
        Result<kube::ObjectPage> page = client_->List(gvr, ns, at, members);
        if (!page) return Fail(page.error());
        for (const nlohmann::json& item : page->Items) each(item);
        return std::move(page->Continue);
      },
      restart);
  if (!listed) return Fail(Wrapf(listed.error(), "failed to list resource %q", gvr.String()));
  return {};
}

Result<std::shared_ptr<const nlohmann::json>> Discoverer::Get(const kube::GroupVersionResource& gvr,
                                                              const std::string& ns,
                                                              const std::string& name) {
  return Shared<nlohmann::json>(Sprintf("get|%s|%s|%s", gvr.String(), ns, name),
                                [&] { return client_->Get(gvr, ns, name); });
}

Result<std::shared_ptr<const kube::ObjectMeta>> Discoverer::GetMetadata(
    const kube::GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
  return Shared<kube::ObjectMeta>(Sprintf("meta|%s|%s|%s", gvr.String(), ns, name),
                                  [&] { return client_->GetMetadata(gvr, ns, name); });
}

Result<kube::GroupVersionResource> Discoverer::ResourceOf(const kube::ObjectRecord& record) {
  kube::GroupVersion gv;
  if (auto parsed = kube::ParseGroupVersion(record.APIVersion)) gv = std::move(*parsed);
  if (!record.Resource.empty()) {
    return kube::GroupVersionResource{gv.Group, gv.Version, std::string(record.Resource)};
  }
  Result<std::shared_ptr<const std::vector<kube::APIResourceList>>> discovered = Discovery();
  if (!discovered) {
    return Fail(Error::Wrap(discovered.error(), "failed to list server preferred resources"));
  }
  return ServedResource(**discovered, gv.Group, gv.Version, record.Kind);
}

Status Discoverer::listMetadataRecords(kube::ApiClient& client,
                                       const kube::GroupVersionResource& gvr,
                                       const std::string& ns, kube::ListOptions options,
                                       kube::RecordStore& out,
                                       const std::function<void(std::size_t, bool)>& page) {
  options.Limit = kListPageSize;
  const std::size_t start = out.size();
  Status listed = kube::ReadPages(
      std::move(options),
      [&](const kube::ListOptions& at) -> Result<std::string> {
        const std::size_t first = out.size();
        Result<std::string> next = client.ListMetadataRecords(gvr, ns, at, out);
        if (!next) return Fail(next.error());
        if (page) page(out.size() - first, !next->empty());
        return next;
      },
      [&] { out.Truncate(start); });
  if (!listed) out.Truncate(start);
  return listed;
}

Status Discoverer::listSpecificResources(kube::ApiClient& client, const FieldLogger& logger,
                                         const ListJob& job, kube::RecordStore& out) {
  const kube::GroupVersionResource& gvr = job.gvr;
  const kube::GroupVersionKind& gvk = job.gvk;
  const FieldLogger log =
      logger.WithFields({{"gv", gvr.GR().String()}, {"version", gvr.Version}});
  const bool typed = !(gvk.Group.empty() && gvk.Version.empty() && gvk.Kind.empty());
  const std::string apiVersion = typed ? kube::APIVersionString(gvk.Group, gvk.Version) : "";
  const std::size_t first = out.size();
  kube::ListOptions options;
  options.LabelSelector = job.labelSelector;
  Status listed = listMetadataRecords(client, gvr, job.ns, std::move(options), out,
                                      [&](std::size_t count, bool more) {
    log.Debugf("%d eligible resources found, continue: %t", count, more);
  });
  out.SetType(first, apiVersion, typed ? gvk.Kind : std::string(),
              typed ? gvr.Resource : std::string());
  if (!listed) return Fail(Wrapf(listed.error(), "failed to list resource %q", gvr.String()));
  return {};
}

}  // namespace cbp::core
