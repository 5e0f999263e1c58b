#include "plugin/backup/backup_cluster_action.h"

#include <optional>

#include "kube/api_client.h"
#include "plugin/backup/additional_resources.h"
#include "plugin/backup/cluster_schema.h"
#include "plugin/backup/plugin_config.h"
#include "plugin/core/action_client_config.h"
#include "plugin/core/constants.h"

namespace cbp::backup {

using nlohmann::json;

Result<std::shared_ptr<BackupClusterAction>> NewBackupClusterAction(
    const FieldLogger& logger, const kube::LoadOptions& options) {
  Result<kube::ClientConfig> config = LoadActionClientConfig(logger, options);
  if (!config) return Fail(config.error());
  return std::make_shared<BackupClusterAction>(logger, std::move(*config));
}

Result<Handler> InitializeBackupClusterAction(const FieldLogger& logger) {
  Result<std::shared_ptr<BackupClusterAction>> action =
      NewBackupClusterAction(logger, kube::LoadOptions::FromEnvironment());
  if (!action) return Fail(action.error());
  return Handler(std::shared_ptr<BackupItemAction>(std::move(*action)));
}

Result<ResourceSelector> BackupClusterAction::AppliesTo() {
  ResourceSelector selector;
  selector.IncludedResources = {std::string(kClusterResource)};
  return selector;
}

Result<json> BackupClusterAction::StoredCopy(const json& item, bool* keptWhole) {
  Result<json> cluster = PruneToClusterSchema(item, keptWhole);
  if (!cluster) {
    return Fail(Error::Wrap(cluster.error(), "failed to convert unstructured content into the cluster"));
  }
  json& spec = (*cluster)["spec"];
  // Every stored copy is paused; a restore that resumes Clusters must know
  // which ones their users had paused themselves.
  const auto paused = spec.find("paused");
  const bool pausedBefore = paused != spec.end() && paused->is_boolean() && paused->get<bool>();
  spec["paused"] = true;
  json& metadata = (*cluster)["metadata"];
  json& annotations = metadata["annotations"];
  if (!annotations.is_object()) annotations = json::object();
  // A copy stored already (paused by us) is not paused by its users.
  const bool storedBefore = annotations.contains(kMustIncludeAdditionalItemsAnnotation);
  annotations[kMustIncludeAdditionalItemsAnnotation] = "true";
  if (pausedBefore && !storedBefore) annotations[kPausedBeforeBackupAnnotation] = "true";
  return cluster;
}

std::string BackupNamespace(const json& backup) {
  if (const auto meta = backup.find("metadata"); meta != backup.end() && meta->is_object()) {
    if (const auto ns = meta->find("namespace"); ns != meta->end() && ns->is_string()) {
      return ns->get<std::string>();
    }
  }
  return "";
}

std::string BackupUID(const json& backup) {
  if (const auto meta = backup.find("metadata"); meta != backup.end() && meta->is_object()) {
    if (const auto uid = meta->find("uid"); uid != meta->end() && uid->is_string()) {
      return uid->get<std::string>();
    }
  }
  return "";
}

Result<ClusterCollection> CollectClusterBackup(const FieldLogger& logger,
                                               const kube::ClientConfig& config, const json& item,
                                               const json& backup, ProgressFunc progress,
                                               SnapshotStore* snapshots) {
  bool keptWhole = false;
  Result<json> stored = BackupClusterAction::StoredCopy(item, &keptWhole);
  if (!stored) return Fail(stored.error());
  const ClusterRef cluster = ClusterRef::From(*stored);
  const FieldLogger log =
      logger.WithFields({{"namespace", cluster.Namespace}, {"cluster", cluster.Name}});
  std::vector<CollectionWarning> warnings;
  if (keptWhole) {
    const auto version = stored->find("apiVersion");
    const std::string name =
        version != stored->end() && version->is_string() ? version->get<std::string>() : "";
    log.Warnf("no schema is held for Cluster version %q: the Cluster is stored whole, paused and annotated",
              name);
    warnings.push_back({std::string(warning::kStoredWhole), "Cluster", cluster.Namespace, cluster.Name,
                        Sprintf("version %q", name)});
  }

  // A backup record with a UID shares its reads among its calls.
  const std::string uid = BackupUID(backup);
  std::shared_ptr<BackupSnapshot> snapshot;
  if (snapshots != nullptr && !uid.empty()) snapshot = snapshots->Get(uid);
  std::string approach;
  std::vector<CollectionWarning> collectorWarnings;  // those of the last collection
  std::optional<Error> listerFailed;  // returned as it is, not as a collection error
  bool sharedListing = false;  // the last collection used the backup's listing
  auto collect = [&](std::shared_ptr<BackupSnapshot> shared) -> Result<std::vector<CollectedItem>> {
    const bool offered = shared != nullptr;
    // Called when the listing is too old: a fresh snapshot takes its place.
    auto renew = [&]() -> std::shared_ptr<BackupSnapshot> {
      auto fresh = std::make_shared<BackupSnapshot>();
      snapshots->Replace(uid, snapshot, fresh);
      snapshot = fresh;
      return fresh;
    };
    Result<std::unique_ptr<AdditionalResourcesLister>> lister =
        NewAdditionalResourcesLister(log, config, BackupNamespace(backup), std::move(shared), renew);
    if (!lister) {
      listerFailed = Error::Wrap(lister.error(), "unable to new additional resources lister");
      return Fail(*listerFailed);
    }
    if (progress) (*lister)->SetProgress(progress);
    approach = (*lister)->Approach();
    // A backup that lists anew for every Cluster keeps only its
    // configuration: it takes no slot of the store.
    sharedListing = (*lister)->SharesListing();
    if (offered && !sharedListing) snapshots->MarkConfigurationOnly(uid);
    Result<std::vector<CollectedItem>> collected = (*lister)->Collect(log, *stored);
    collectorWarnings = (*lister)->Warnings();
    return collected;
  };
  Result<std::vector<CollectedItem>> items = collect(snapshot);
  // Objects may come and go while a backup runs. A call that finds the
  // backup's listing stale for its Cluster lists afresh, once, and decides
  // again; the new listing serves the backup's later calls. Should the new
  // listing fail, the older one stays for the other calls.
  if (!items && !listerFailed && sharedListing && ListingLooksStale(items.error())) {
    log.Infof("the backup's listing is stale for this cluster (%s): listing afresh", items.error().Text());
    auto fresh = std::make_shared<BackupSnapshot>();
    items = collect(fresh);
    if (items) snapshots->Replace(uid, snapshot, std::move(fresh));
  }
  if (listerFailed) return Fail(*listerFailed);
  if (!items) {
    return Fail(Wrapf(items.error(), "failed to get the additional resources for cluster %s/%s",
                      cluster.Namespace, cluster.Name));
  }
  warnings.insert(warnings.end(), std::make_move_iterator(collectorWarnings.begin()),
                  std::make_move_iterator(collectorWarnings.end()));
  return ClusterCollection{std::move(*stored), std::move(approach), std::move(*items),
                           std::move(warnings)};
}

bool ListingLooksStale(const Error& err) {
  const std::string& text = err.Text();
  // An object or resource the listing named is gone (404), or an object
  // refers to one the listing does not hold.
  return text.find("not found") != std::string::npos ||
         text.find("could not find the requested resource") != std::string::npos;
}

Result<ExecuteOutput> BackupClusterAction::Execute(const json& item, const json& backup) {
  logger_.Info("Executing BackupClusterAction");
  Result<ClusterCollection> collected =
      CollectClusterBackup(logger_, config_, item, backup, nullptr, snapshots_.get());
  if (!collected) return Fail(collected.error());
  ExecuteOutput out{std::move(collected->StoredItem), {}};
  out.AdditionalItems.reserve(collected->Items.size());
  for (auto& entry : collected->Items) out.AdditionalItems.push_back(std::move(entry.Identifier));
  return out;
}

}  // namespace cbp::backup
