// The reads of a restore's calls, shared by the calls of one polling round
// (or by the restore's Execute calls) through a snapshot of the core's
// store: the server's kinds, the names in a resource and namespace, the
// objects awaiting their owners and which Clusters they belong to, what
// a live object tells of its Clusters, and the restore configuration.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kube/api_client.h"
#include "kube/client_config.h"
#include "kube/group_version.h"
#include "plugin/core/backup_snapshot.h"
#include "plugin/core/discoverer.h"
#include "plugin/framework/logger.h"
#include "plugin/restore/owner_links.h"
#include "util/error.h"

namespace cbp::restore {

// Page size of the lists a round reads: the round reads each resource of a
// namespace whole, so pages are large.
inline constexpr long long kRoundPageSize = 5000;

// How often discovery is read again while a group does not answer it.
inline constexpr std::chrono::seconds kPartialDiscoveryRetry{1};

// The resource of a kind, in the version the server prefers.
struct ResourceInfo {
  kube::GroupVersionResource gvr;
  bool namespaced = true;
};

// What looking a group and kind up in this round's discovery came to.
struct Resolved {
  std::optional<ResourceInfo> resource;  // set: the server serves it
  std::string unavailable;               // else, when set: its group did not answer discovery, why
};

using KindIndex = std::map<std::pair<std::string, std::string>, ResourceInfo>;

// The discovery of a round: the served kinds, and the groups that did not
// answer.
struct RoundDiscovery {
  long long period = 0;  // when it was read, in periods of kPartialDiscoveryRetry
  KindIndex kinds;
  std::map<std::string, std::string> failedGroups;
  std::vector<kube::APIResourceList> lists;
};

// Name to UID of the objects of one resource in one namespace.
using NameIndex = std::map<std::string, std::string, std::less<>>;

// An object that carries this restore's awaiting mark, as the round's scan
// found it.
struct AwaitingObject {
  std::string group, kind, name;
  std::string text;  // "Kind namespace/name"
  BelongingFacts facts;
};

// The awaiting objects by namespace, and the lists the scan had to skip.
struct AwaitingScan {
  std::multimap<std::string, AwaitingObject> byNamespace;
  std::vector<std::string> skipped;  // "resource: why"
};

// Which Clusters each awaiting object of one namespace belongs to, by its text.
using Belonging = std::map<std::string, std::set<std::string>>;

// The owners an object names, as the owner chain is followed.
std::vector<OwnerHop> HopsOf(const std::vector<BackedUpOwner>& owners);

// The Cluster a live object's metadata names by its cluster-name label.
std::string ClusterLabelOf(const nlohmann::json& meta);

// The owners a live object names: its owner references, and, while it
// awaits them, the backed-up ones it carries.
std::vector<OwnerHop> LiveOwnerHops(const nlohmann::json& meta);

// The reads of one call, shared with the other calls of the same round
// through the round's snapshot.
class Round {
 public:
  Round(FieldLogger logger, std::shared_ptr<kube::ApiClient> client,
        std::shared_ptr<core::BackupSnapshot> snapshot, const kube::ClientConfig& config)
      : logger_(std::move(logger)), client_(client), discoverer_(client, std::move(snapshot), config) {}

  kube::ApiClient& Client() { return *client_; }
  const FieldLogger& Logger() const { return logger_; }

  // Discovery that carries on past the groups that do not answer. While
  // a group does not, discovery is read again every kPartialDiscoveryRetry,
  // so that its objects are looked for again soon.
  Result<std::shared_ptr<const RoundDiscovery>> Discovery();

  Result<Resolved> Resolve(const std::string& group, const std::string& kind);

  // The objects of `resource` in `ns` ("" for a cluster-scoped resource).
  Result<std::shared_ptr<const NameIndex>> Names(const ResourceInfo& resource, const std::string& ns);

  // An object of `group` and `kind` named `name` in `ns`, looked for in
  // this round's lists.
  struct Lookup {
    std::string uid;          // found: its UID
    std::string apiVersion;   // found: the version it was found under
    std::string notYet;       // not found yet: its group did not answer, why
    std::string leftOut;      // never to be found here: why (a warning)
  };
  Result<Lookup> Find(const std::string& group, const std::string& kind, const std::string& ns,
                      const std::string& name);

  // What deciding which Clusters an object belongs to reads of the live
  // object `hop` in `ns`; nullopt when it is not there or cannot be read.
  std::optional<BelongingFacts> LiveFacts(const OwnerHop& hop, const std::string& ns);

  // Every namespaced object that carries this restore's awaiting mark. A
  // resource whose list fails is skipped, and named.
  Result<std::shared_ptr<const AwaitingScan>> Awaiting(const std::string& marker);

  // Which Clusters each awaiting object of `ns` belongs to.
  Result<std::shared_ptr<const Belonging>> BelongingIn(const std::string& marker, const std::string& ns);

  // Whether the restore configuration of `ns` turns resuming on.
  Result<bool> ResumeAfterRestore(const std::string& ns);

 private:
  Result<RoundDiscovery> fetchDiscovery();
  Status scanResource(const kube::GroupVersionResource& gvr, const std::string& kind, kube::ListOptions options,
                      AwaitingScan& scan);

  FieldLogger logger_;
  std::shared_ptr<kube::ApiClient> client_;
  core::Discoverer discoverer_;
};

}  // namespace cbp::restore
