// The collectors: given a Cluster, the objects to back up with it.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kube/api_client.h"
#include "kube/client_config.h"
#include "plugin/backup/result_set.h"
#include "plugin/core/cluster_ref.h"
#include "plugin/core/discoverer.h"
#include "plugin/core/graph.h"
#include "plugin/framework/backup_item_action.h"
#include "plugin/framework/logger.h"

namespace cbp::backup {

// The backup action is built on the core that the actions share: its
// names read here as they do there.
using namespace core;

// The configuration map: data of the plugin configuration ConfigMap.
using PluginConfig = std::map<std::string, std::string>;

// One object to back up with the cluster, and why.
struct CollectedItem {
  ResourceIdentifier Identifier;
  std::string Reason;
  std::string Kind;                    // the object's kind
  std::string UID;                     // the object's UID
  std::vector<std::string> OwnerUIDs;  // UIDs its owner references name
};

// Called as listing proceeds: the resource just listed (its printed
// group-resource), how many resources are done and how many there are.
using ProgressFunc = std::function<void(const std::string& resource, std::size_t done, std::size_t total)>;

class AdditionalResourcesLister {
 public:
  virtual ~AdditionalResourcesLister() = default;

  // The objects to back up with `cluster` (the stored form of a Cluster),
  // each with the reason it was included.
  virtual Result<std::vector<CollectedItem>> Collect(const FieldLogger& logger,
                                                     const nlohmann::json& cluster) = 0;

  // The identifiers of Collect, in the same order.
  Result<std::vector<ResourceIdentifier>> ListAdditionalResources(const FieldLogger& logger,
                                                                  const nlohmann::json& cluster);

  // The approach this collector implements.
  virtual std::string_view Approach() const = 0;

  // What the last Collect logged as warnings for its Cluster, in order.
  const std::vector<CollectionWarning>& Warnings() const { return warnings_; }

  // Reports listing progress to `progress` (none by default).
  void SetProgress(ProgressFunc progress) { progress_ = std::move(progress); }

  // Whether its lists are shared with the other calls of the backup.
  bool SharesListing() const { return sharesListing_; }
  void SetSharesListing(bool shares) { sharesListing_ = shares; }

 protected:
  ProgressFunc progress_;
  bool sharesListing_ = false;
  std::vector<CollectionWarning> warnings_;
};

// Makes the collected item of one record.
CollectedItem MakeCollectedItem(const kube::ObjectRecord& record, std::string_view reason);

// The ClusterClass of a Cluster whose class lives in another namespace, and
// every object below it in that namespace's ownership graph, listed with
// `predicate` (namespaced resources only): copies, since the listing is
// dropped on return. Empty, with a warning logged and added to `warnings`,
// when the class is not there.
Result<kube::RecordStore> listClusterClassElsewhere(const FieldLogger& logger,
                                                    const ClusterRef& cluster,
                                                    Discoverer& discoverer,
                                                    const ResourcePredicate& predicate,
                                                    std::vector<CollectionWarning>& warnings);

// "cluster.x-k8s.io/cluster-name=<name>".
std::string clusterNameLabelSelector(const std::string& clusterName);

// Puts the node's record and everything below it into `result`.
void addNodeDependentResourcesToResult(ResultSet& result, const Node& node, std::string_view why);

// Logs the count and each identifier, then returns the items.
std::vector<CollectedItem> ReportCollected(const FieldLogger& logger,
                                           std::vector<CollectedItem> items);

// Whether an error of a list means the resource is absent or not listable.
bool shouldSkip(const Error* err);

}  // namespace cbp::backup
