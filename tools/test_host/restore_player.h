// The restore player: restores a backup into a target server through the
// plugin's restore item action exactly as the backup server does: types in
// its fixed order, each item stripped of what the server owns, the action's
// Execute for the items it applies to (additional items restored first),
// the namespace mapping, a create per item, and then the asynchronous
// operations polled with Progress in rounds (a new plugin process each
// round) until they complete or time out and are cancelled.
//
// BackUpThroughPlugin makes the backup it restores by backing up every
// Cluster of a source server through the plugin's backup item action.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Shared.pb.h"
#include "fake_apiserver/fake_apiserver.h"
#include "test_host/kube_rest.h"
#include "test_host/launch_options.h"
#include "util/error.h"

namespace cbp::testhost {

// Which object: group ("" for the core group), resource (the plural),
// namespace ("" when cluster-scoped) and name.
struct ItemIdentity {
  std::string group, resource, ns, name;
  // "resource.group/ns/name" (or without the group and namespace parts).
  std::string String() const;
  bool operator==(const ItemIdentity&) const = default;
  auto operator<=>(const ItemIdentity&) const = default;
};

// One item of a backup: the whole object as the source server had it (uid,
// ownerReferences, status and all) and its group and resource.
struct BackedUpItem {
  std::string group, resource;
  nlohmann::json object;
  ItemIdentity Identity() const;
};

// What BackUpThroughPlugin needs.
struct BackupThroughPluginOptions {
  LaunchOptions launch;     // the plugin, with the source's KUBECONFIG in launch.env
  ServerAddress source;     // where Clusters are listed and additional items read
  nlohmann::json backup;    // the Backup record, with metadata.uid
  std::string plugin;       // empty: the plugin's name (cbp::kPluginName)
  std::string clusterVersion = "v1beta1";  // the version Clusters are handed over in
  // When set, an additional item of a group that serves this version is
  // read in it rather than in the group's preferred one.
  std::string itemVersion;
  // When false, the additional items are not read: each is returned with
  // only its name and namespace as the object (the plugin's work alone,
  // for a bench).
  bool readItems = true;
  // When set, receives the plugin process's peak resident memory (VmHWM,
  // KiB) as read once its last call has answered.
  long* pluginPeakRssKiB = nullptr;
};

// For each Cluster of the source: the backup action's Execute, its stored
// copy of the Cluster, and every additional item it names read whole from
// the source (each once; one that does not exist is skipped).
Result<std::vector<BackedUpItem>> BackUpThroughPlugin(const BackupThroughPluginOptions& options);

// The same backup as a server that backs up in item blocks plays it: for
// each Cluster, in order, the item block action's GetRelatedItems; the
// Cluster and its related items not yet in a block form its block. The
// blocks go to `workers` threads, each backing up its blocks in turn: the
// Cluster's Execute, then the block's items and the additional items
// Execute names that no block has backed up yet, read whole from the
// source; the calls of each kind are counted.
struct ItemBlockBackup {
  std::vector<BackedUpItem> items;
  std::size_t blocks = 0;
  std::size_t relatedCalls = 0, executeCalls = 0;
};
Result<ItemBlockBackup> BackUpInItemBlocks(const BackupThroughPluginOptions& options, int workers);

// What PlayRestore needs.
struct RestoreOptions {
  LaunchOptions launch;               // the plugin, with the target's KUBECONFIG in launch.env
  std::vector<BackedUpItem> backup;   // what is restored
  ServerAddress target;               // where items are created
  // The Restore record: metadata.name, namespace, uid; spec.namespaceMapping
  // and spec.itemOperationTimeout ("4h0m0s").
  nlohmann::json restore;
  std::string plugin;                 // empty: the plugin's name (cbp::kPluginName)
  // Restore as the backup server does with no restore item action
  // installed: no plugin is started, every item is stripped and created,
  // and no operation is polled (launch and plugin are not used).
  bool withoutAction = false;
  // Time between Progress rounds (the backup server waits 10 s).
  std::chrono::milliseconds roundInterval{10000};
  // How long operations may take; nullopt: spec.itemOperationTimeout of the
  // Restore record, else 4 hours.
  std::optional<std::chrono::milliseconds> operationTimeout;
  // Time between AreAdditionalItemsReady calls (the backup server waits 1 s).
  std::chrono::milliseconds additionalItemsPollInterval{1000};
  // When set, its garbage collector's deletions go into the report.
  const fake::FakeApiServer* targetServer = nullptr;
  // When set, called once every item is restored, before the first
  // Progress round: a caller can tell the phases' requests apart.
  std::function<void()> beforeProgress;
};

// An item and why it was not restored.
struct FailedItem {
  ItemIdentity item;
  std::string error;
};

// The last progress an operation reported.
struct OperationProgress {
  bool completed = false;
  std::string error;  // the progress's err
  std::string description;
  std::int64_t nCompleted = 0, nTotal = 0;
  // Since the epoch; nullopt when the reply left the time unset.
  std::optional<std::int64_t> startedSeconds, updatedSeconds;
};

// One asynchronous operation the action started, and how it ended.
struct OperationOutcome {
  ItemIdentity item;        // the item whose Execute started it
  std::string operationID;
  bool completed = false;   // reported completed (even with an error)
  bool failed = false;      // an error was reported, Progress failed, or it timed out
  bool timedOut = false;    // cancelled when the operation timeout passed
  std::string error;        // why it failed
  std::optional<OperationProgress> lastProgress;
  int progressCalls = 0;
};

struct RestoreReport {
  std::vector<ItemIdentity> created;        // in the order they were created (mapped namespaces)
  std::vector<ItemIdentity> alreadyExisted; // the target had them (409 AlreadyExists)
  std::vector<FailedItem> executeFailed;    // Execute failed: not created
  std::vector<FailedItem> createFailed;     // the create failed otherwise
  std::vector<ItemIdentity> skipped;        // the action said skipRestore
  std::vector<ItemIdentity> missingAdditionalItems;  // named by the action, not in the backup
  std::vector<OperationOutcome> operations; // in the order they were started
  int rounds = 0;                           // Progress rounds
  std::vector<fake::CollectedObject> collected;  // the target's garbage collector deleted them
};

// Restores options.backup into the target through the plugin's restore
// item action. Fails only when the plugin cannot be started or its
// AppliesTo fails; everything that happens to items is in the report.
Result<RestoreReport> PlayRestore(const RestoreOptions& options);

// The order in which the backup server restores types ("resource.group",
// or "resource" for the core group): CRDs, the fixed priority list, every
// other type alphabetically, and last Clusters then ClusterResourceSets.
std::vector<std::string> RestoreTypeOrder(std::vector<std::string> types);

// `object` as the backup server hands it to the action and creates it:
// without ownerReferences, uid, resourceVersion, generation,
// creationTimestamp, deletionTimestamp, deletionGracePeriodSeconds,
// generateName, selfLink and status.
nlohmann::json StripForRestore(nlohmann::json object);

// Whether `selector` (an AppliesTo answer) selects `item`: included and
// excluded resources ("resource.group", "resource" or "*") and namespaces,
// and a label selector of "key=value" requirements.
bool SelectorApplies(const generated::ResourceSelector& selector, const BackedUpItem& item);

// Go's duration text ("4h0m0s", "90s", "1m30s", "250ms") as milliseconds.
Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

}  // namespace cbp::testhost
