// The restore item action for Cluster API management clusters. The backup
// server strips every restored object's owner references (their UIDs are
// those of the cluster that was backed up); this action puts them back,
// pointing at the restored owners, once every item of the restore exists,
// checks each restored Cluster and resumes it on request.
//
// Execute looks the item's object up in the target, in one list of its
// resource and namespace that the restore's Execute calls share: one that
// is there already is returned as it came, with no operation. Any other item
// whose backed-up copy names owners is returned marked as awaiting them
// (kAwaitingOwnersLabel), carrying those owner references in an annotation
// (kBackedUpOwnersAnnotation), and starts an operation whose short ID names
// the object. Progress then finds each owner by group, kind and name in the
// target, writes the references with the owners' new UIDs and takes the
// mark and the annotation off, in one write guarded by the object's
// resourceVersion. An object whose references cannot be written fails its
// own operation and tells the Clusters it belongs to (through its owner
// chain or its cluster-name label) in an annotation of theirs. A Cluster's
// operation completes once every object that belongs to it has its owners
// back and the objects the Cluster names exist, and fails, the Cluster
// staying paused, once one of its objects failed; with
// "resume-after-restore" it is resumed.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "kube/client_config.h"
#include "plugin/core/backup_snapshot.h"
#include "plugin/framework/logger.h"
#include "plugin/framework/restore_item_action.h"
#include "plugin/framework/server_mux.h"

namespace cbp::restore {

// How long the reads of one polling round are shared by the Progress calls
// of a restore: until no call came for `idle`, at most `age`.
inline constexpr std::chrono::seconds kRoundIdle{2};
inline constexpr std::chrono::minutes kRoundMaxAge{5};

// Attempts of one write whose object changed since it was read.
inline constexpr int kMaxWriteAttempts = 5;

// Objects of restores that this process has learnt something of, by
// restore mark and object ("Kind namespace/name"): those whose owners it put
// back (a round's scan for awaiting objects may predate them), the Clusters
// that it found writable. Safe for concurrent use.
class RestoreObjectSet {
 public:
  void Add(const std::string& marker, const std::string& object) {
    std::lock_guard<std::mutex> lock(mu_);
    objects_.insert(marker + "|" + object);
  }
  bool Contains(const std::string& marker, const std::string& object) const {
    std::lock_guard<std::mutex> lock(mu_);
    return objects_.contains(marker + "|" + object);
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> objects_;
};

struct RestoreOperation;

class RestoreClusterAction final : public RestoreItemActionV2 {
 public:
  RestoreClusterAction(FieldLogger logger, kube::ClientConfig config);
  ~RestoreClusterAction() override;

  // Every resource: what concerns Cluster API is sorted out by Execute.
  Result<ResourceSelector> AppliesTo() override;
  // Never fails for the item's owners, for a malformed backed-up copy or
  // for a read of the target that fails (logged): the restore does not
  // lose an item because of this action.
  Result<RestoreExecuteOutput> Execute(const nlohmann::json& item, std::string_view itemFromBackup,
                                       const nlohmann::json& restore) override;
  Result<OperationProgress> Progress(const std::string& operationID,
                                     const nlohmann::json& restore) override;
  // Writes no owner reference; removes the object's awaiting mark and owner
  // list where it can. A Cluster stays paused.
  Status Cancel(const std::string& operationID, const nlohmann::json& restore) override;
  // Always ready: the additional items are created before the item anyway.
  Result<bool> AreAdditionalItemsReady(const std::vector<ResourceIdentifier>& items,
                                       const nlohmann::json& restore) override;

 private:
  FieldLogger logger_;
  kube::ClientConfig config_;
  // Whether the object of `op` exists in the target already.
  Result<bool> existsInTarget(const RestoreOperation& op, const nlohmann::json& restore);

  // The reads of a polling round, per restore.
  std::unique_ptr<core::SnapshotStore> rounds_;
  // The reads of the Execute calls, per restore: apart from the rounds',
  // since they predate most of the restored objects (and definitions).
  std::unique_ptr<core::SnapshotStore> executeReads_;
  RestoreObjectSet relinked_;
  RestoreObjectSet writableClusters_;
};

// The initializer registered under the plugin name.
Result<Handler> InitializeRestoreClusterAction(const FieldLogger& logger);

}  // namespace cbp::restore
