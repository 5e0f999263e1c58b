// Fixed names of the management platform and the Cluster API that the
// collectors rely on.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "plugin/framework/handshake.h"

namespace cbp::core {

// API-group suffix of the management platform.
inline constexpr std::string_view kPlatformAPIDomain = "corvane.io";
// The platform's cluster-name label.
inline constexpr std::string_view kPlatformClusterNameLabel = "corvane.io/cluster-name";
// API-group suffixes of the package-deployment tooling, current and former.
inline constexpr std::string_view kPackagingAPIDomain = "packwell.dev";
inline constexpr std::string_view kLegacyPackagingAPIDomain = "packwell.io";
// Label that marks runtime-extension components, and its value.
inline constexpr std::string_view kRuntimeExtensionLabelKey = "corvane.io/component-type";
inline constexpr std::string_view kRuntimeExtensionLabelValue = "runtime-extension";

// The Cluster API's group suffix and its cluster-name label.
inline constexpr std::string_view kClusterAPIGroupSuffix = "cluster.x-k8s.io";
inline constexpr std::string_view kClusterNameLabel = "cluster.x-k8s.io/cluster-name";
// The API versions of Cluster whose schema the stored copy is pruned by.
inline constexpr std::string_view kClusterV1beta1 = "cluster.x-k8s.io/v1beta1";
inline constexpr std::string_view kClusterV1beta2 = "cluster.x-k8s.io/v1beta2";

// The annotation set on every stored Cluster ("backup." + host domain + ...).
inline const std::string kMustIncludeAdditionalItemsAnnotation =
    std::string("backup.") + kHostAPIDomain + "/must-include-additional-items";
// Set on a stored Cluster that was paused already before the backup: a
// restore that resumes Clusters leaves it paused.
inline const std::string kPausedBeforeBackupAnnotation =
    std::string("backup.") + kHostAPIDomain + "/paused-before-backup";
// The resource the action applies to.
inline constexpr std::string_view kClusterResource = "cluster.cluster.x-k8s.io";

// Labels of the plugin configuration ConfigMap.
inline const std::string kPluginConfigLabel = std::string(kHostAPIDomain) + "/plugin-config";
inline const std::string kPluginKindLabel = std::string(kHostAPIDomain) + "/cluster-backup-plugin";
inline constexpr std::string_view kPluginKindLabelValue = "BackupItemAction";

// The label value of the restore action's configuration ConfigMap, and
// its key that turns resuming the restored Clusters on ("true").
inline constexpr std::string_view kRestoreKindLabelValue = "RestoreItemAction";
inline constexpr std::string_view kResumeAfterRestoreKey = "resume-after-restore";
// Carried by a restored object while its owner references are not back;
// its value names the restore (the Restore record's UID).
inline const std::string kAwaitingOwnersLabel =
    std::string("restore.") + kHostAPIDomain + "/awaiting-owner-references";
// Carried with that label: the owner references of the object's backed-up
// copy, until they are back.
inline const std::string kBackedUpOwnersAnnotation =
    std::string("restore.") + kHostAPIDomain + "/owner-references";
// Set on a restored Cluster, one annotation an object, when the owner
// references of an object of the Cluster could not be put back; its value
// names the object and why. The Cluster's check reads and removes them.
inline const std::string kOwnersFailedAnnotationPrefix =
    std::string("restore.") + kHostAPIDomain + "/owner-references-failed-";

// Configuration keys and their defaults.
inline constexpr std::string_view kBackupApproachKey = "backup-approach";
inline constexpr std::string_view kSelectiveBackup = "selective-backup";
inline constexpr std::string_view kBackupEverything = "backup-everything";
inline constexpr std::string_view kCapqNamespaceKey = "capq-namespace";
inline constexpr std::string_view kDefaultCapqNamespace = "capq-system";
// Whether the calls of one backup share one listing, or each lists anew.
inline constexpr std::string_view kListingScopeKey = "listing-scope";
inline constexpr std::string_view kPerBackup = "per-backup";
inline constexpr std::string_view kPerCluster = "per-cluster";
// How old a backup's shared listing may be before a call lists afresh.
inline constexpr std::string_view kListingMaxAgeKey = "listing-max-age";
inline constexpr std::chrono::minutes kDefaultListingMaxAge{5};

// Verbs every eligible resource must support.
inline constexpr std::array<std::string_view, 4> kRequiredVerbs = {"list", "create", "get",
                                                                   "delete"};

// Infrastructure and Cluster API kinds that the collectors look up.
inline constexpr std::string_view kClusterClassKind = "ClusterClass";
inline constexpr std::string_view kClusterResourceSetKind = "ClusterResourceSet";
inline constexpr std::string_view kQelvarVmKind = "QelvarVM";
inline constexpr std::string_view kQelvarClusterKind = "QelvarCluster";
inline constexpr std::string_view kQelvarClusterIdentityKind = "QelvarClusterIdentity";
inline constexpr std::string_view kInClusterIPPoolKind = "InClusterIPPool";
inline constexpr std::string_view kGlobalInClusterIPPoolKind = "GlobalInClusterIPPool";
inline constexpr std::string_view kInfrastructureGroup = "infrastructure.cluster.x-k8s.io";

// Suffix of the names of a cluster's credential Secrets.
inline constexpr std::string_view kCredentialSuffix = "credential";

// The kind that binds ClusterResourceSets to a Cluster.
inline constexpr std::string_view kClusterResourceSetBindingKind = "ClusterResourceSetBinding";

// Labels by which providers mark objects that move with the clusters of
// their namespace: the object alone, or the object and everything below it.
inline constexpr std::string_view kForceMoveLabel = "clusterctl.cluster.x-k8s.io/move";
inline constexpr std::string_view kForceMoveHierarchyLabel = "clusterctl.cluster.x-k8s.io/move-hierarchy";

}  // namespace cbp::core
