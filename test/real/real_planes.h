// Two real control planes for the restore suites (test/real/run-two-control-
// planes starts them): a source with Cluster API's definitions, ours and the
// sample loaded, and an empty target with the definitions only, as a
// management cluster rebuilt for a restore has them. Made once per test
// binary; each suite takes what it needs.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "real/sample_loader.h"
#include "test_host/kube_rest.h"
#include "test_host/launch_options.h"
#include "test_host/restore_player.h"
#include "util/error.h"

namespace cbp::real {

// One plane as an administrator reaches it.
struct Plane {
  std::string name;        // "source" or "target"
  std::string kubeconfig;  // the admin kubeconfig (system:masters)
  testhost::ServerAddress address;
  std::unique_ptr<testhost::KubeRest> rest;
  std::string etcdUrl;   // etcd's client URL
  std::string auditLog;  // the server's audit log of deletes
};

// A delete that the server's audit log records.
struct Deletion {
  std::string user, group, resource, ns, name;
  int code = 0;  // the answer's status
};

struct Planes {
  Plane source, target;
  LoadReport loaded;  // what the sample's loading into the source did
  std::vector<std::string> statusesRefused;  // the sample's statuses the source refused
  std::string caFile;  // the planes' CA (both planes use their own; this is the target's)
};

// The version a backup server reads Cluster API's kinds in on these planes:
// the one they store and prefer (v1beta1 is served converted).
inline constexpr const char* kBackupVersion = "v1beta2";

// The planes, made on the first call; fails with one line naming what is
// missing when the binary was not run by run-two-control-planes. The
// objects of the ".yaml" files in `sourceOverlay` (a folder; none when
// empty) are loaded into the source after the sample has settled, their
// owner references to the sample's objects pointed at those objects' UIDs;
// the first call's overlay is the one used.
Result<Planes*> SharedPlanes(const std::string& sourceOverlay = "");

// The plugin binary, with `kubeconfig` as its KUBECONFIG.
testhost::LaunchOptions PluginLaunch(const std::string& kubeconfig);

// A Backup record in namespace `ns` (the plugin reads its configuration there).
nlohmann::json BackupRecord(const std::string& ns);

// Every successful delete that `user` made, from the audit log at `path`.
Result<std::vector<Deletion>> DeletionsBy(const std::string& path, const std::string& user);

// The garbage collector's user (the controller manager uses one service
// account per controller).
inline constexpr const char* kCollectorUser = "system:serviceaccount:kube-system:generic-garbage-collector";

// Waits until the garbage collector of `plane` collects a fresh orphan of a
// custom resource (a QelvarCluster in namespace gc-canary whose owner
// Cluster does not exist): from then on it watches the definitions' kinds
// and has judged what was there before. Fails after `limit`.
Status AwaitCollectorWatching(Plane& plane, std::chrono::seconds limit);

// The backup approaches, by the namespace of the Backup record whose
// configuration selects them: selective, and backup-everything.
inline const std::vector<std::string> kApproaches = {"quarrow", "quarrow-everything"};

// A Restore record with `mapping` as its namespace mapping.
nlohmann::json RestoreRecord(nlohmann::json mapping);

// Every Cluster of `plane` backed up through the plugin with `approach`,
// Clusters and items read in kBackupVersion.
Result<std::vector<testhost::BackedUpItem>> BackUp(const Plane& plane, const std::string& approach);

// Both approaches' backups of a plane, and every item of either once.
struct Backups {
  std::map<std::string, std::vector<testhost::BackedUpItem>> byApproach;
  std::vector<testhost::BackedUpItem> all;
};
Result<Backups> BackUpBoth(const Plane& plane);

// The namespaces of `items`.
std::set<std::string> NamespacesOf(const std::vector<testhost::BackedUpItem>& items);

// `items` restored into the target by the restore player, through the
// plugin's restore action unless `withoutAction`, with `mapping` as the
// Restore's namespace mapping.
Result<testhost::RestoreReport> Restore(Planes& planes, const std::vector<testhost::BackedUpItem>& items,
                                        nlohmann::json mapping, bool withoutAction);

// The identities of `items` whose namespace is in `namespaces` (or that are
// cluster-scoped, with `clusterScoped`).
std::set<testhost::ItemIdentity> IdentitiesIn(const std::vector<testhost::BackedUpItem>& items,
                                              const std::set<std::string>& namespaces, bool clusterScoped);

// A kubeconfig file for `token` at `plane` (made 0600 in the test's folder).
Result<std::string> WriteTokenKubeconfig(const Plane& plane, const std::string& token, const std::string& name);

}  // namespace cbp::real
