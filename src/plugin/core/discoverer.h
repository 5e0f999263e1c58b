// Lists the eligible objects of one namespace: every object of every API
// resource (in its server-preferred version) that a predicate accepts, in
// metadata-only form, page by page.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kube/api_client.h"
#include "kube/client_config.h"
#include "plugin/core/backup_snapshot.h"
#include "plugin/core/graph.h"
#include "plugin/core/resource_predicate.h"
#include "plugin/framework/logger.h"

namespace cbp::core {

// Options of ListResources: the predicate is optional.
struct ListResourceOption {
  const ResourcePredicate* Predicate = nullptr;
  // Called after each resource is listed: its group-resource, the number
  // of resources listed so far and the number to list.
  std::function<void(const std::string&, std::size_t, std::size_t)> Progress;
  // Lists only the namespaced resources (of the namespace given).
  bool NamespacedOnly = false;
};

// One resource to list in metadata-only form: its version and kind, where
// ("" for all namespaces or a cluster-scoped resource), and the label
// selector its objects must match ("" for all). Its records carry the API
// version and kind of `gvk` and the resource name of `gvr` (none of the
// three when `gvk` is empty).
struct ListJob {
  kube::GroupVersionResource gvr;
  kube::GroupVersionKind gvk;
  std::string ns;
  std::string labelSelector;
};

// Every read of one call goes through here: served from the backup's
// snapshot when the call shares one, read on the call's own connection
// otherwise.
class Discoverer {
 public:
  // A discoverer whose discovery, metadata-only and generic clients all
  // share `connection` (one keep-alive connection for the whole call), and
  // whose reads are shared through `snapshot` (none: nothing is shared).
  // With `config`, ListResources and ListJobs keep up to kListsInFlight lists in flight,
  // each on a kept-alive connection of its own made from it.
  explicit Discoverer(std::shared_ptr<kube::ApiClient> connection,
                      std::shared_ptr<BackupSnapshot> snapshot = nullptr,
                      std::optional<kube::ClientConfig> config = std::nullopt)
      : client_(std::move(connection)), snapshot_(std::move(snapshot)), config_(std::move(config)) {}
  // A discoverer that listed for its call alone hands the memory of that
  // listing back to the system when it goes (a snapshot does so for the
  // calls that share it).
  ~Discoverer();
  Discoverer(const Discoverer&) = delete;
  Discoverer& operator=(const Discoverer&) = delete;

  // Lists the eligible objects of `ns` (cluster-scoped resources across the
  // cluster). Every record carries the API version, kind and name of the
  // resource it was listed from.
  // The lists run side by side; the result keeps discovery's order, and a
  // failure is the one the first failing resource in that order met.
  Result<kube::RecordStore> ListResources(const FieldLogger& logger, const std::string& ns,
                                          const ListResourceOption& option);

  // Lists every job as ListResources lists its resources: side by side,
  // the records in the order of `jobs`, the first failure in that order
  // failing the whole. Each resource is logged and reported to `progress`
  // as it is listed, unless `skipGone` is given: a job whose failure it
  // accepts (the resource's list is gone) then keeps the pages it listed
  // and counts as done, and nothing is logged per resource. A list that
  // throws fails like one that returns its error; when a list thread cannot
  // start, fewer lists run side by side (none: this thread lists alone).
  Result<kube::RecordStore> ListJobs(
      const FieldLogger& logger, const std::vector<ListJob>& jobs,
      const std::function<void(const std::string&, std::size_t, std::size_t)>& progress,
      const std::function<bool(const Error&)>& skipGone = nullptr);

  // ListResources, once per snapshot for each namespace, predicate and
  // scope. The option's progress is reported only by the call that lists.
  Result<std::shared_ptr<const kube::RecordStore>> ListEligible(
      const FieldLogger& logger, const std::string& ns, const ListResourceOption& option);

  // The ownership graph over `records` (a list from ListEligible), built
  // once per snapshot; it keeps `records` alive.
  Result<std::shared_ptr<const Graph>> GraphOf(
      const FieldLogger& logger, std::shared_ptr<const kube::RecordStore> records);

  // Every resource the server offers, in its preferred version.
  Result<std::shared_ptr<const std::vector<kube::APIResourceList>>> Discovery();

  // Every whole object of `gvr` in `ns`, page by page, handed to `add` as
  // its page arrives and let go after it: `add` keeps what it needs of it
  // in the T that is kept, under `name`, once per snapshot. Of each object
  // only `members` are read (see ForEachObject).
  template <typename T>
  Result<std::shared_ptr<const T>> ListWhole(
      const std::string& name, const kube::GroupVersionResource& gvr, const std::string& ns,
      std::span<const std::string_view> members,
      const std::function<void(T&, const nlohmann::json&)>& add) {
    return Shared<T>(name + "|" + gvr.String() + "|" + ns, [&]() -> Result<T> {
      T kept{};
      Status listed = ForEachObject(
          gvr, ns, members, [&](const nlohmann::json& object) { add(kept, object); },
          [&] { kept = T{}; });
      if (!listed) return Fail(listed.error());
      return kept;
    });
  }

  // Counts a read of one whole object of `gvr` in `ns` made for this
  // call's backup, and says whether listing all `objects` of them there
  // (the number the listing found) now costs less than the reads made so
  // far: once they outnumber the pages of that list. A backup that reads
  // objects one by one until then pays at most twice the cheaper way,
  // whether it covers one Cluster or all of them. Never for a call that
  // shares nothing.
  bool ListPaysOff(const kube::GroupVersionResource& gvr, const std::string& ns,
                   std::size_t objects);

  // Every object of `gvr` in `ns`, a page at a time, to `each`: of each
  // only the `members` named (all when none) and its metadata's name,
  // namespace and UID. A list whose continue token the server expired is
  // read again from the start, once (kube::ReadPages): `restart` is called
  // first, to drop what `each` was given.
  Status ForEachObject(const kube::GroupVersionResource& gvr, const std::string& ns,
                       std::span<const std::string_view> members,
                       const std::function<void(const nlohmann::json&)>& each,
                       const std::function<void()>& restart);

  // One whole object.
  Result<std::shared_ptr<const nlohmann::json>> Get(const kube::GroupVersionResource& gvr,
                                                    const std::string& ns, const std::string& name);

  // One object's metadata.
  Result<std::shared_ptr<const kube::ObjectMeta>> GetMetadata(const kube::GroupVersionResource& gvr,
                                                              const std::string& ns,
                                                              const std::string& name);

  // The resource to read `record`'s object from, in the record's version:
  // the one it was listed from; for a record that names none, the one
  // discovery serves its group and kind as (ServedResource).
  Result<kube::GroupVersionResource> ResourceOf(const kube::ObjectRecord& record);

  // A value of the call's own making, shared like the reads above.
  template <typename T>
  Result<std::shared_ptr<const T>> Shared(const std::string& key,
                                          const std::function<Result<T>()>& read) {
    return ReadShared<T>(snapshot_.get(), key, read);
  }

  // Starts a thread of the list runner. Tests replace it to see how a
  // listing copes with threads that cannot start (it throws
  // std::system_error then, as std::thread does).
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;
  void SetThreadStarter(ThreadStarter start) { startThread_ = std::move(start); }

  // The client behind the three roles (for reads that are never shared).
  kube::ApiClient& DiscoveryClient() { return *client_; }
  kube::ApiClient& MetaClient() { return *client_; }
  kube::ApiClient& DynamicClient() { return *client_; }

 private:
  // The objects of one job, read through `client`, appended to `out`.
  static Status listSpecificResources(kube::ApiClient& client, const FieldLogger& logger,
                                      const ListJob& job, kube::RecordStore& out);
  // Every page of the metadata-only list of `gvr` in `ns` ("" for all or a
  // cluster-scoped resource) under `options`, kListPageSize objects a page,
  // read through `client` and appended to `out` in order (with an empty API
  // version, kind and resource); `page` is told each page's number of
  // objects and whether more pages follow. A server that repeats a continue
  // token or never ends the list fails it; the pages appended before a
  // failure stay.
  static Status listMetadataRecords(kube::ApiClient& client, const kube::GroupVersionResource& gvr,
                                    const std::string& ns, kube::ListOptions options,
                                    kube::RecordStore& out,
                                    const std::function<void(std::size_t, bool)>& page);
  // The clients lists run on: this call's connection, and up to
  // kListsInFlight - 1 more made from the configuration (fewer without one).
  std::vector<kube::ApiClient*> listClients();

  std::shared_ptr<kube::ApiClient> client_;
  std::shared_ptr<BackupSnapshot> snapshot_;
  std::optional<kube::ClientConfig> config_;
  std::vector<std::unique_ptr<kube::ApiClient>> extraClients_;
  bool listed_ = false;  // ListJobs ran
  ThreadStarter startThread_ = [](std::function<void()> run) { return std::thread(std::move(run)); };
};

// Makes a discoverer with its own connection from the configuration; the
// client's error is returned unchanged.
Result<std::unique_ptr<Discoverer>> NewDiscoverer(const kube::ClientConfig& config);

// Page size of every metadata-only list.
inline constexpr long long kListPageSize = 100;

// Lists a cold call keeps in flight at once, each on its own connection.
inline constexpr std::size_t kListsInFlight = 4;

}  // namespace cbp::core
