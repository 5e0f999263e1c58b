/*
 * Turns one Cluster item of a backup into the copy to be stored and the list of other objects to
 * be saved with it. InitializeBackupClusterAction builds the action once a configuration loads and
 * a trial client can be made from it. Execute leaves the work to CollectClusterBackup, which
 * prepares the stored copy first and then has a lister collect from that copy, not from the raw
 * item. The snapshot store held by the action is the state its calls share, looked up by the
 * backup's UID.
 */
#include "plugin/action/backup_cluster_action.h"

#include "kube/api_client.h"
#include "kube/exec_plugin.h"
#include "plugin/action/additional_resources.h"
#include "plugin/action/cluster_schema.h"
#include "plugin/action/constants.h"
#include "plugin/action/plugin_config.h"

namespace cbp::action {

using nlohmann::json;

Result<std::shared_ptr<BackupClusterAction>> NewBackupClusterAction(
    const FieldLogger& logger, const kube::LoadOptions& options) {
  // A credential plugin's standard error is kept off the host's log stream
  // and logged at debug level instead.
  kube::SetExecStderrReceiver([logger](const std::string& command, const std::string& text) {
    // The logger is captured by value, since the receiver can be called after this function and
    // its reference parameter are gone.
    logger.Debugf("credential plugin %s wrote on its standard error: %s", command, text);
  });
  Result<kube::ClientConfig> config = kube::LoadClientConfig(options);
  if (!config) return Fail(Error::Wrap(config.error(), "failed to get the Kubernete client config"));
  // The typed client: checked here so that a configuration no client can be
  // made from fails the creation; every call then makes its own.
  if (Result<std::unique_ptr<kube::ApiClient>> client = kube::ApiClient::New(*config); !client) {
    return Fail(Error::Wrap(client.error(), "failed to create the client"));
  }
  // The configuration may be moved only here, as the trial client above still reads it.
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

// Works on a pruned copy, so `item` stays as it came. operator[] adds a missing member, so a
// Cluster without a spec is stored with {"paused": true} as its spec.
Result<json> BackupClusterAction::StoredCopy(const json& item, bool* keptWhole) {
  Result<json> cluster = PruneToClusterSchema(item, keptWhole);
  if (!cluster) {
    return Fail(Error::Wrap(cluster.error(), "failed to convert unstructured content into the cluster"));
  }
  json& spec = (*cluster)["spec"];
  spec["paused"] = true;
  json& metadata = (*cluster)["metadata"];
  json& annotations = metadata["annotations"];
  // A missing member was just created as null and must become an object before a key is set; a
  // value of any other type is replaced as well.
  if (!annotations.is_object()) annotations = json::object();
  // Annotation values are strings in Kubernetes, hence the text "true" here but a boolean for
  // `paused`.
  annotations[kMustIncludeAdditionalItemsAnnotation] = "true";
  return cluster;
}

// In this JSON library find gives end() on a value that is not an object, so a missing or mistyped
// member at either level yields "" and does not throw.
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
  if (keptWhole) {
    const auto version = stored->find("apiVersion");
    log.Warnf("no schema is held for Cluster version %q: the Cluster is stored whole, paused and annotated",
              version != stored->end() && version->is_string() ? version->get<std::string>() : "");
  }

  // A backup record with a UID shares its reads among its calls.
  std::shared_ptr<BackupSnapshot> snapshot;
  // Backups without a UID would all meet under the key "" and share each other's reads, so they go
  // without a snapshot.
  if (const std::string uid = BackupUID(backup); snapshots != nullptr && !uid.empty()) {
    snapshot = snapshots->Get(uid);
  }
  Result<std::unique_ptr<AdditionalResourcesLister>> lister =
      NewAdditionalResourcesLister(log, config, BackupNamespace(backup), std::move(snapshot));
  if (!lister) return Fail(Error::Wrap(lister.error(), "unable to new additional resources lister"));
  // Must come before Collect, the call whose progress is reported; Execute passes nullptr and
  // skips it.
  if (progress) (*lister)->SetProgress(std::move(progress));
  Result<std::vector<CollectedItem>> items = (*lister)->Collect(log, *stored);
  if (!items) {
    return Fail(Wrapf(items.error(), "failed to get the additional resources for cluster %s/%s",
                      cluster.Namespace, cluster.Name));
  }
  return ClusterCollection{std::move(*stored), std::string((*lister)->Approach()), std::move(*items)};
}

Result<ExecuteOutput> BackupClusterAction::Execute(const json& item, const json& backup) {
  logger_.Info("Executing BackupClusterAction");
  Result<ClusterCollection> collected =
      CollectClusterBackup(logger_, config_, item, backup, nullptr, snapshots_.get());
  if (!collected) return Fail(collected.error());
  ExecuteOutput out{std::move(collected->StoredItem), {}};
  out.AdditionalItems.reserve(collected->Items.size());
  // Only the identifier of each entry goes to the host, in the order collected.
  for (auto& entry : collected->Items) out.AdditionalItems.push_back(std::move(entry.Identifier));
  return out;
}

}  // namespace cbp::action
