// Loading fixtures into a real API server: custom resource definitions
// (created, then waited for until established and served), and objects
// created owners first with their owner references pointed at the UIDs the
// server gave the owners. A real server makes its own UIDs, so a fixture's
// hand-written ones ("uid-c1") only survive as the key that ties a reference
// to its owner. What the server refuses, and what it drops or changes of an
// object it takes, is reported rather than failed: finding those is the point.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_host/kube_rest.h"
#include "util/error.h"

namespace cbp::real {

// The ".yaml" files directly in `dir`, sorted by name.
std::vector<std::string> YamlFilesIn(const std::string& dir);

// Every document of the files, in order.
Result<std::vector<nlohmann::json>> ReadObjectFiles(const std::vector<std::string>& paths);

// Cluster API's definitions as its release manifests install them: each
// converted by Cluster API's conversion webhook (reached here by URL, with
// the PEM `caBundle` its certificate is checked against, rather than
// through a Service), labelled with the provider it belongs to, and the
// kubeadm bootstrap and control plane kinds with the versions they serve of
// each contract (which turns a v1beta2 reference to them, a group and kind,
// into a v1beta1 apiVersion).
void AsClusterApiInstallsThem(std::vector<nlohmann::json>& definitions, const std::string& webhookUrl,
                              const std::string& caBundle);

// Leaves every definition that serves v1beta1 and another version serving
// and storing v1beta1 alone, as a management cluster of Cluster API before
// 1.11 has them: without Cluster API's conversion webhook, an object
// written in v1beta1 and stored or read as v1beta2 loses what v1beta2 lacks
// (references' apiVersion, map-shaped extraArgs) and is no longer valid to
// write back.
void ServeV1beta1Only(std::vector<nlohmann::json>& definitions);

// Creates every definition (one that exists already is kept as it is) and
// waits, up to `limit`, until each is established and discovery lists its
// resource in every served version.
Status InstallDefinitions(testhost::KubeRest& rest, const std::vector<nlohmann::json>& definitions,
                          std::chrono::seconds limit);

// An object the server would not create.
struct Refusal {
  std::string object;  // "Kind ns/name"
  int status = 0;      // the HTTP status, 0 when the kind is not served at all
  std::string message;
};

// Members of an object that the server did not keep as they were sent:
// "spec.topology.class" (dropped), "spec.x (sent 1, kept 2)" (changed).
struct Change {
  std::string object;
  std::vector<std::string> members;
};

// An object the server took, as it holds it.
struct LoadedObject {
  std::string name;      // "Kind ns/name"
  std::string path;      // its URL path
  std::string group, kind, ns, objectName, uid;
  bool namespaced = false;
  nlohmann::json ownerReferences;  // as finally written (the owners' new UIDs)
};

struct LoadReport {
  std::vector<std::string> created;  // "Kind ns/name"
  std::vector<LoadedObject> objects;  // the created ones
  std::vector<std::string> existed;  // there already: made by the server itself or its controllers
  std::vector<Refusal> refused;
  std::vector<Change> changed;
  std::map<std::string, std::string> uids;  // the fixture's UID -> the server's
  // The kinds the objects have that the server serves ("group/Kind"), and
  // whether they are namespaced.
  std::map<std::string, bool> servedKinds;
};

// Creates `objects`: namespaces first, then each object once the owners its
// references name by a fixture UID exist (or were refused), with those
// references rewritten to the owners' new UIDs; a reference to a UID that
// no fixture object has stays as it is. Owners that own each other are
// broken up: the first is created without the reference to the second and
// patched once the second exists. Server-set metadata (uid,
// resourceVersion, creationTimestamp, generation) is left out, as any
// client must. The objects whose owners are settled are created together,
// over `connections` clients at once (a large fixture loads in a fraction
// of the time); the report's lists are then in no fixed order. Fails only
// when the server cannot be talked to.
Result<LoadReport> LoadObjects(testhost::KubeRest& rest, const std::vector<nlohmann::json>& objects,
                               int connections = 1);

// Writes the status each of `objects` carries to the created object's
// status subresource (a create ignores it there), so that the server holds
// the status the fixture was written with. Returns what the server refused,
// "Kind ns/name: message" each; fails only when the server cannot be
// talked to.
Result<std::vector<std::string>> WriteStatuses(testhost::KubeRest& rest, const std::vector<nlohmann::json>& objects,
                                               const LoadReport& report);

// The created objects that the server's garbage collector deletes: those
// whose every owner reference names an owner (kind, namespace, name and UID)
// that is not there, and then their dependents that this leaves without an
// owner. A reference to a kind the server does not serve (or that no
// object of the fixture has) keeps its dependent: the collector retries
// such a reference, it never deletes on it.
std::vector<LoadedObject> OrphansOf(const LoadReport& report);

// The report as lines for a test's log.
std::string DescribeReport(const LoadReport& report);

// "Kind ns/name" (or "Kind name" for a cluster-scoped object).
std::string ObjectName(const nlohmann::json& object);

}  // namespace cbp::real
