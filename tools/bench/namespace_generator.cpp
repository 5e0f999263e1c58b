/*
 * Builds a synthetic management-cluster namespace as JSON List documents, together with the
 * resource table needed to serve them, and works out which references a selective backup of one
 * cluster is expected to hold. The table is built first; a Writer then turns each maker function's
 * calls into full objects and passes them to a sink, which either packs them into documents or
 * collects references. Random choices come from streams derived from the shape's seed, one for the
 * surroundings and one per cluster, so a single cluster can be replayed without the rest. Owners
 * must be made before the objects that name them, because Make returns the uid their references
 * carry.
 */
#include "bench/namespace_generator.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string_view>

#include "plugin/core/constants.h"

namespace cbp::bench {
namespace {

using Json = nlohmann::ordered_json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Clusters draw a class index from 0 to 3 and GenerateNamespace makes class-0 to class-3 from the
// same constant, so each drawn index names a class that exists. Changing the count changes which
// class a cluster gets but not how many numbers it draws.
constexpr int kClassCount = 4;
// Bounds both the identity index a cluster draws (0 to 2) and the identities GenerateNamespace
// makes, so an identityRef finds its object.
constexpr int kIdentityCount = 3;
constexpr const char* kRuntimeExtensionNamespace = "runtime-extension-system";
constexpr const char* kIpamGroup = "ipam.cluster.x-k8s.io";
constexpr const char* kClusterGroup = "cluster.x-k8s.io";
constexpr const char* kControlPlaneGroup = "controlplane.cluster.x-k8s.io";
constexpr const char* kBootstrapGroup = "bootstrap.cluster.x-k8s.io";
constexpr const char* kAddonsGroup = "addons.cluster.x-k8s.io";
constexpr const char* kPlatformGroup = "run.corvane.io";
constexpr const char* kRuntimeGroup = "runtime.cluster.x-k8s.io";
constexpr const char* kInfraGroup = "infrastructure.cluster.x-k8s.io";
// 2025-01-10T00:00:00Z: objects are created from then on.
constexpr std::int64_t kEpoch = 1736467200;

// ---------------------------------------------------------------------------
// The generated rows of the resource table.

struct Row {
  std::string group, kind;
  bool namespaced = true;
  bool readOnly = false;  // get, list and watch only
  // Needed where PluralOf gives the wrong word: "Endpoints" would become "endpointses", so its row
  // spells out "endpoints".
  std::string plural{};   // default: from the kind
};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required because std::tolower is undefined for negative values
  // other than EOF, which a plain char above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Lowercases the kind and applies three English endings: "IngressClass" gives "ingressclasses",
// "NetworkPolicy" gives "networkpolicies" and "Lease" gives "leases". The result is also the key
// BuildTable uses to see whether the base table already has the resource, so a different plural
// here would add a second row for the same kind.
std::string PluralOf(std::string_view kind) {
  std::string p = Lower(kind);
  if (p.ends_with("s")) return p + "es";
  if (p.ends_with("y")) return p.substr(0, p.size() - 1) + "ies";
  return p + "s";
}

// Versions served by each generated group; a group the base table already
// has keeps the base's versions.
const std::map<std::string, std::vector<std::string>>& GroupVersions() {
  // The first version listed is the one Writer puts into apiVersion, so the order matters:
  // upgrade.corvane.io objects are written as v1beta1 although v1alpha1 is served too. A group
  // used in GeneratedRows needs an entry here unless the base table has that group, since
  // BuildTable looks it up with at(), which throws on a missing key.
  static const std::map<std::string, std::vector<std::string>> versions = {
      {"", {"v1"}},
      {"apps", {"v1"}},
      {kInfraGroup, {"v1beta1"}},
      {kBootstrapGroup, {"v1beta1"}},
      {kControlPlaneGroup, {"v1beta1"}},
      {kAddonsGroup, {"v1beta1"}},
      {"clusterctl.cluster.x-k8s.io", {"v1alpha3"}},
      {"operator.cluster.x-k8s.io", {"v1alpha2", "v1alpha1"}},
      {"addons.corvane.io", {"v1alpha1"}},
      {"config.corvane.io", {"v1alpha1"}},
      {"cni.corvane.io", {"v1alpha1"}},
      {"csi.corvane.io", {"v1alpha1"}},
      {"cpi.corvane.io", {"v1alpha1"}},
      {"auth.corvane.io", {"v1alpha1"}},
      {"data.corvane.io", {"v1alpha1"}},
      {"upgrade.corvane.io", {"v1beta1", "v1alpha1"}},
      {"monitoring.example.test", {"v1"}},
      {"certs.example.test", {"v1"}},
      {"policy.example.test", {"v1", "v1alpha1"}},
      {"rbac.authorization.k8s.io", {"v1"}},
      {"coordination.k8s.io", {"v1"}},
      {"discovery.k8s.io", {"v1"}},
      {"networking.k8s.io", {"v1"}},
      {"storage.k8s.io", {"v1"}},
      {"admissionregistration.k8s.io", {"v1"}},
      {"apiextensions.k8s.io", {"v1"}},
      {"scheduling.k8s.io", {"v1"}},
      {"policy", {"v1"}},
      {"batch", {"v1"}},
      {"autoscaling", {"v2", "v1"}},
      {"events.k8s.io", {"v1"}},
      {"certificates.k8s.io", {"v1"}},
      {"node.k8s.io", {"v1"}},
  };
  return versions;
}

// Provider-like API groups a management cluster accumulates: other
// infrastructure, bootstrap and control-plane providers and the provider
// operator (all eligible by their group suffix), the platform's own groups,
// and the Kubernetes and add-on groups that are never collected.
std::vector<Row> GeneratedRows() {
  // Rows are appended in a fixed order, and MakeSurroundings rolls object counts while walking
  // them in that order. Inserting or moving a row therefore shifts the rolls, and so the objects,
  // of the rows after it.
  std::vector<Row> rows;
  // The loop variable is a std::string so that p + suffix concatenates; two C strings could not be
  // added. Six prefixes with four suffixes and one identity each give 30 rows, for example
  // "ZarnMachineTemplate".
  for (const std::string p : {"Zarn", "Vosk", "Tilm", "Quen", "Morv", "Lusk"}) {
    for (const char* suffix : {"Cluster", "ClusterTemplate", "Machine", "MachineTemplate"}) {
      rows.push_back({kInfraGroup, p + suffix});
    }
    rows.push_back({kInfraGroup, p + "ClusterIdentity", false});
  }
  for (const char* k : {"TalvConfig", "TalvConfigTemplate", "RennConfig", "RennConfigTemplate"}) {
    rows.push_back({kBootstrapGroup, k});
  }
  for (const char* k : {"TalvControlPlane", "TalvControlPlaneTemplate", "RennControlPlane",
                        "RennControlPlaneTemplate"}) {
    rows.push_back({kControlPlaneGroup, k});
  }
  rows.push_back({kAddonsGroup, "AddonBundle"});
  rows.push_back({kAddonsGroup, "AddonBundleRelease"});
  rows.push_back({"clusterctl.cluster.x-k8s.io", "Provider"});
  for (const char* k :
       {"CoreProvider", "InfrastructureProvider", "BootstrapProvider", "ControlPlaneProvider",
        "AddonProvider", "IPAMProvider", "RuntimeExtensionProvider"}) {
    rows.push_back({"operator.cluster.x-k8s.io", k});
  }

  rows.insert(rows.end(),
              {
                  {"addons.corvane.io", "AddonConfig"},
                  {"addons.corvane.io", "AddonInstall"},
                  {"addons.corvane.io", "AddonSource"},
                  {"config.corvane.io", "ClusterConfig"},
                  {"config.corvane.io", "NodePoolConfig"},
                  {"config.corvane.io", "FeatureGate", false},
                  {"cni.corvane.io", "NetworkConfig"},
                  {"cni.corvane.io", "NetworkPolicyBundle"},
                  {"csi.corvane.io", "StorageConfig"},
                  {"csi.corvane.io", "SnapshotPolicy"},
                  {"cpi.corvane.io", "CloudConfig"},
                  {"auth.corvane.io", "IdentityProvider", false},
                  {"auth.corvane.io", "RoleBundle"},
                  {"data.corvane.io", "ClusterMetric", true, true},
                  {"upgrade.corvane.io", "UpgradePlan"},
                  {"upgrade.corvane.io", "UpgradeRun"},

                  {"monitoring.example.test", "AlertRule"},
                  {"monitoring.example.test", "ScrapeTarget"},
                  {"monitoring.example.test", "Dashboard"},
                  {"monitoring.example.test", "Receiver"},
                  {"certs.example.test", "Certificate"},
                  {"certs.example.test", "Issuer"},
                  {"certs.example.test", "ClusterIssuer", false},
                  {"certs.example.test", "CertificateRequest"},
                  {"certs.example.test", "Order"},
                  {"certs.example.test", "Challenge"},
                  {"policy.example.test", "Policy"},
                  {"policy.example.test", "ClusterPolicy", false},
                  {"policy.example.test", "PolicyReport", true, true},
                  {"policy.example.test", "ClusterPolicyReport", false, true},

                  {"rbac.authorization.k8s.io", "Role"},
                  {"rbac.authorization.k8s.io", "RoleBinding"},
                  {"rbac.authorization.k8s.io", "ClusterRole", false},
                  {"rbac.authorization.k8s.io", "ClusterRoleBinding", false},
                  {"coordination.k8s.io", "Lease"},
                  {"discovery.k8s.io", "EndpointSlice"},
                  {"networking.k8s.io", "Ingress"},
                  {"networking.k8s.io", "NetworkPolicy"},
                  {"networking.k8s.io", "IngressClass", false},
                  {"storage.k8s.io", "StorageClass", false},
                  {"storage.k8s.io", "CSIDriver", false},
                  {"storage.k8s.io", "CSINode", false},
                  {"storage.k8s.io", "VolumeAttachment", false},
                  {"admissionregistration.k8s.io", "ValidatingWebhookConfiguration", false},
                  {"admissionregistration.k8s.io", "MutatingWebhookConfiguration", false},
                  {"apiextensions.k8s.io", "CustomResourceDefinition", false},
                  {"scheduling.k8s.io", "PriorityClass", false},
                  {"policy", "PodDisruptionBudget"},
                  {"batch", "Job"},
                  {"batch", "CronJob"},
                  {"autoscaling", "HorizontalPodAutoscaler"},
                  {"events.k8s.io", "Event"},
                  {"certificates.k8s.io", "CertificateSigningRequest", false},
                  {"node.k8s.io", "RuntimeClass", false},
                  {"", "Endpoints", true, false, "endpoints"},
                  {"", "Event"},
                  {"", "LimitRange"},
                  {"", "PersistentVolume", false},
                  {"", "PersistentVolumeClaim"},
                  {"", "ReplicationController"},
                  {"", "ResourceQuota"},
                  {"", "Node", false},
                  {"", "PodTemplate"},
                  {"apps", "StatefulSet"},
                  {"apps", "DaemonSet"},
                  {"apps", "ControllerRevision"},
              });
  return rows;
}

// Copies the base rows first and appends the generated ones after them. MakeSurroundings depends
// on this layout: it takes the base's size as the index of the first generated row.
std::vector<fake::ResourceType> BuildTable(const std::vector<fake::ResourceType>& base) {
  std::vector<fake::ResourceType> table = base;
  std::set<std::pair<std::string, std::string>> present;
  std::map<std::string, std::vector<std::string>> baseVersions;
  for (const auto& t : base) {
    present.emplace(t.group, t.plural);
    // emplace keeps the first entry, so when a group has several base rows, the versions of its
    // first row are the ones generated rows of that group take over.
    baseVersions.emplace(t.group, t.versions);
  }
  for (const Row& row : GeneratedRows()) {
    fake::ResourceType t;
    t.group = row.group;
    t.kind = row.kind;
    t.plural = row.plural.empty() ? PluralOf(row.kind) : row.plural;
    // A resource the base already describes keeps the base's row unchanged, with its own verbs and
    // subresources. Only base rows are in this set, so two generated rows with the same group and
    // plural would both be added. The two "Event" rows do not clash because their groups differ.
    if (present.contains({t.group, t.plural})) continue;
    auto known = baseVersions.find(t.group);
    t.versions = known != baseVersions.end() ? known->second : GroupVersions().at(t.group);
    t.namespaced = row.namespaced;
    // Verbs are set for read-only rows only; other rows keep the defaults of ResourceType and gain
    // a status subresource.
    if (row.readOnly) t.verbs = {"get", "list", "watch"};
    if (!row.readOnly) t.subresources = {"status"};
    table.push_back(std::move(t));
  }
  return table;
}

// ---------------------------------------------------------------------------
// Deterministic randomness, names and values.

std::uint64_t Mix(std::uint64_t a, std::uint64_t b) {
  // Derives a new 64-bit value from a seed and a stream number with the splitmix64 steps. Adding 1
  // to b makes stream 0 alter the seed as well; without it, Mix(0, 0) would stay 0 through all the
  // shifts and multiplications.
  std::uint64_t z = a + 0x9e3779b97f4a7c15ULL * (b + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// FNV-1a over the bytes, written out here because the result of std::hash is left to the library:
// uids built from it would differ between standard libraries. An empty string gives the starting
// constant.
std::uint64_t Hash(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

// A seeded random stream whose output is the same on every platform: the standard fixes the
// sequence of mt19937_64 but not the algorithms of its distributions, so numbers are reduced with
// a plain modulo instead. The n-th result depends on how many numbers were drawn before it, so
// adding, removing or reordering a draw changes everything made later from the same stream.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : engine_(seed) {}
  // Gives 0 to n - 1. n must be positive: zero would divide by zero, and a negative value would
  // turn into a huge unsigned one.
  int Below(int n) { return static_cast<int>(engine_() % static_cast<std::uint64_t>(n)); }
  // Takes one draw whatever the percentage. Chance(80) is true for rolls 0 to 79, so 0 can never
  // succeed and 100 can never fail.
  bool Chance(int percent) { return Below(100) < percent; }
  // A suffix like the ones controllers append to generated names.
  std::string Suffix(int length) {
    // 27 characters without vowels, so Suffix(5) picks one of 27^5 = 14,348,907 strings and uses
    // up five draws.
    static constexpr std::string_view kAlphabet = "bcdfghjklmnpqrstvwxz2456789";
    std::string s;
    for (int k = 0; k < length; ++k) s += kAlphabet[Below(static_cast<int>(kAlphabet.size()))];
    return s;
  }
  // Takes one draw per digit and keeps leading zeros, so the text has exactly the asked length,
  // which a printed number would not.
  std::string Digits(int length) {
    std::string s;
    for (int k = 0; k < length; ++k) s += static_cast<char>('0' + Below(10));
    return s;
  }

 private:
  std::mt19937_64 engine_;
};

// Derives a uid from the seed and a key alone, with no counter or random stream involved. The same
// object therefore gets the same uid whatever was made before it, and an owner reference written
// in a replay of one cluster equals the one in the full namespace.
std::string Uid(std::uint64_t seed, std::string_view key) {
  const std::uint64_t a = Mix(seed, Hash(key)), b = Mix(a, 7);
  char buf[40];
  // Lays the bits out as a version 4 UUID: the literal 4 is the version digit, and since b >> 50
  // leaves 14 bits, 0x8000 | (b >> 50) lies between 0x8000 and 0xbfff, which is the RFC variant.
  // The text is 36 characters long, so it fits the 40-byte buffer with its terminator.
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(0x8000 | (b >> 50)),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

// Formats kEpoch plus the offset in UTC, so Timestamp(60) is "2025-01-10T00:01:00Z". gmtime_r
// keeps the output independent of the machine's time zone and uses no shared buffer; the current
// time is not consulted.
std::string Timestamp(std::int64_t offsetSeconds) {
  const std::time_t t = static_cast<std::time_t>(kEpoch + offsetSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Pads to five digits, as in "wc-00042". With at most 99999 clusters the largest index is 99998,
// so all names have the same length and sort in index order.
std::string ClusterName(int index) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "wc-%05d", index);
  return buf;
}

// ---------------------------------------------------------------------------
// Objects.

// A reference to a made object, to name it as an owner.
struct Owner {
  std::string apiVersion, kind, name, uid;
};

// Callers fill this by position as {labels, annotations, owners, finalizers, manager}, so
// reordering the fields would break them, in part silently: labels and annotations have the same
// type. The first owner is written as the controlling one.
struct Meta {
  Pairs labels;
  Pairs annotations;
  std::vector<Owner> owners;
  std::vector<std::string> finalizers;
  std::string manager = "manager";
};

// Receives every made object and whether it belongs to the backup group
// being made (a cluster's tree, a class, an identity, the runtime
// extension).
using ObjectSink = std::function<void(Json&&, ObjectRef&&, bool inBackup)>;

// Turns short descriptions into complete Kubernetes objects. It keeps the apiVersion of each known
// kind and a running count of the objects made. Names and uids do not depend on that count, while
// resourceVersion, generation and creation time do, so a partial replay matches the full namespace
// in the former but not in the latter.
class Writer {
 public:
  Writer(const std::vector<fake::ResourceType>& table, std::uint64_t seed, ObjectSink sink)
      : seed_(seed), sink_(std::move(sink)) {
    // The table is only read here and not kept, so it need not outlive the Writer. Each row must
    // have at least one version, because front() on an empty list is undefined. The core group has
    // an empty name and yields a bare "v1" instead of "/v1".
    for (const auto& t : table) {
      const std::string apiVersion =
          t.group.empty() ? t.versions.front() : t.group + "/" + t.versions.front();
      kinds_.emplace(std::pair{t.group, t.kind}, apiVersion);
    }
  }

  // Lets GenerateNamespace turn a kind missing from the table into an error result before anything
  // is made; Make itself looks kinds up with at() and would throw.
  Status Check(std::string_view group, std::string_view kind) const {
    if (!kinds_.contains({std::string(group), std::string(kind)})) {
      return Fail(Errorf("the resource table has no kind %q in group %q", kind, group));
    }
    return {};
  }

  // Makes one object and hands it to the sink.
  Owner Make(std::string_view group, std::string_view kind, const std::string& ns,
             const std::string& name, Meta meta, Json spec, Json status, bool inBackup) {
    const std::string& apiVersion = kinds_.at({std::string(group), std::string(kind)});
    // The uid key joins group, kind, namespace and name, which together identify an object.
    // Cluster-scoped objects leave the namespace part empty, for example
    // ".../QelvarClusterIdentity//identity-0".
    const std::string uid = Uid(seed_, Sprintf("%s/%s/%s/%s", group, kind, ns, name));
    ++serial_;
    // Four objects share each second: serials 1 to 3 get offset 0 and serials 4 to 7 get offset 1.
    // Creation times thus never go backwards in the order of making.
    const std::string created = Timestamp(serial_ / 4);

    Json m = Json::object();
    m["name"] = name;
    if (!ns.empty()) m["namespace"] = ns;
    m["uid"] = uid;
    m["resourceVersion"] = std::to_string(1000 + serial_);
    // Secrets and ConfigMaps keep their payload under "data" instead of "spec" and carry no
    // generation. The flag also selects "f:data" for the ownership record below.
    const bool data = kind == "Secret" || kind == "ConfigMap";
    if (!spec.is_null() && !data) m["generation"] = 1 + static_cast<int>(serial_ % 3);
    m["creationTimestamp"] = created;
    // Gathers the metadata part of the field ownership record while the metadata itself is
    // written, so the two list the same keys. In the FieldsV1 format "." stands for the field
    // itself, "f:" precedes a field name, "v:" a set value and "k:" the key of a list item.
    Json fieldsMeta = Json::object();
    if (!meta.labels.empty()) {
      Json labels = Json::object(), fields = Json{{".", Json::object()}};
      for (auto& [k, v] : meta.labels) {
        labels[k] = v;
        fields["f:" + k] = Json::object();
      }
      m["labels"] = std::move(labels);
      fieldsMeta["f:labels"] = std::move(fields);
    }
    if (!meta.annotations.empty()) {
      Json annotations = Json::object(), fields = Json{{".", Json::object()}};
      for (auto& [k, v] : meta.annotations) {
        annotations[k] = v;
        fields["f:" + k] = Json::object();
      }
      m["annotations"] = std::move(annotations);
      fieldsMeta["f:annotations"] = std::move(fields);
    }
    if (!meta.finalizers.empty()) {
      m["finalizers"] = meta.finalizers;
      Json fields = Json{{".", Json::object()}};
      for (const auto& f : meta.finalizers) fields["v:\"" + f + "\""] = Json::object();
      fieldsMeta["f:finalizers"] = std::move(fields);
    }
    if (!meta.owners.empty()) {
      Json owners = Json::array(), fields = Json{{".", Json::object()}};
      // Only the first owner gets controller: true, since Kubernetes allows one controlling owner
      // per object. For {claim, pool} the claim controls and the pool is a plain owner.
      for (std::size_t k = 0; k < meta.owners.size(); ++k) {
        const Owner& o = meta.owners[k];
        owners.push_back(Json{{"apiVersion", o.apiVersion},
                              {"kind", o.kind},
                              {"name", o.name},
                              {"uid", o.uid},
                              {"controller", k == 0},
                              {"blockOwnerDeletion", true}});
        // Owner references are keyed by uid in the record, so the key is a small JSON text of its
        // own, such as k:{"uid":"..."}, with its quotes escaped here.
        fields["k:{\"uid\":\"" + o.uid + "\"}"] = Json::object();
      }
      m["ownerReferences"] = std::move(owners);
      fieldsMeta["f:ownerReferences"] = std::move(fields);
    }
    // The field ownership record a real API server keeps in every object.
    Json fieldsV1 = Json::object();
    if (!fieldsMeta.empty()) fieldsV1["f:metadata"] = std::move(fieldsMeta);
    // Must come before the spec is moved into the object below, because it still tests whether
    // there is a spec. A null spec leaves out the entry and the field; an empty object keeps both.
    if (!spec.is_null()) fieldsV1[data ? "f:data" : "f:spec"] = Json{{".", Json::object()}};
    m["managedFields"] = Json::array({Json{{"manager", meta.manager},
                                           {"operation", "Update"},
                                           {"apiVersion", apiVersion},
                                           {"time", created},
                                           {"fieldsType", "FieldsV1"},
                                           {"fieldsV1", std::move(fieldsV1)}}});

    // ordered_json writes keys in insertion order, so the assignments here fix the order in the
    // dumped text: apiVersion, kind, metadata, then the payload and status if present.
    Json obj = Json::object();
    obj["apiVersion"] = apiVersion;
    obj["kind"] = kind;
    obj["metadata"] = std::move(m);
    if (!spec.is_null()) obj[data ? "data" : "spec"] = std::move(spec);
    if (!status.is_null()) obj["status"] = std::move(status);
    // The object is moved into the sink and is gone afterwards. The Owner returned below is
    // therefore built from the arguments and the stored apiVersion, not read back from the object.
    sink_(std::move(obj), ObjectRef{std::string(group), std::string(kind), ns, name}, inBackup);
    return Owner{apiVersion, std::string(kind), name, uid};
  }

  // A reference by name for use inside a spec, without the uid that owner references carry. An
  // empty namespace leaves the key out.
  Json Ref(const Owner& o, const std::string& ns) const {
    Json r{{"apiVersion", o.apiVersion}, {"kind", o.kind}, {"name", o.name}};
    if (!ns.empty()) r["namespace"] = ns;
    return r;
  }

 private:
  std::uint64_t seed_;
  ObjectSink sink_;
  std::map<std::pair<std::string, std::string>, std::string> kinds_;
  // Counts the objects made and is raised before use, so the first object has resourceVersion
  // 1001. Making one more object early on shifts the versions and possibly the times of all later
  // ones.
  std::int64_t serial_ = 0;
};

// A std::string copy of the constant, so that kInfra + "/v1beta1" concatenates; with the const
// char* it would not compile.
const std::string kInfra = kInfraGroup;

// Puts the cluster name label first and appends the others. Everything labelled through here can
// be selected by that one label, and MatchLabels can turn the same pairs into a selector.
Pairs ClusterLabels(const std::string& cluster, Pairs more = {}) {
  Pairs labels{{std::string(core::kClusterNameLabel), cluster}};
  labels.insert(labels.end(), more.begin(), more.end());
  return labels;
}

// A label selector that matches `labels`.
Json MatchLabels(const Pairs& labels) {
  Json match = Json::object();
  for (const auto& [k, v] : labels) match[k] = v;
  return Json{{"matchLabels", std::move(match)}};
}

// A pod's spec: one container running `image`.
Json PodSpec(const std::string& image) {
  // The array is spelled out because nlohmann's brace lists are ambiguous: a list of pairs that
  // start with a string becomes an object, and a one-element list may be taken as the element
  // itself.
  return Json{{"containers", Json::array({Json{{"name", "manager"}, {"image", image}}})}};
}

// A Deployment's or ReplicaSet's spec: `replicas` pods labelled `labels`.
Json WorkloadSpec(int replicas, const Pairs& labels, const std::string& image) {
  // Selector and pod template must carry the same labels, as Kubernetes demands of a Deployment.
  // Both come from one MatchLabels result; the copy for the template is taken first because the
  // selector is moved away in the next statement.
  Json selector = MatchLabels(labels);
  Json podLabels = selector["matchLabels"];
  return Json{{"replicas", replicas},
              {"selector", std::move(selector)},
              {"template", {{"metadata", {{"labels", std::move(podLabels)}}}, {"spec", PodSpec(image)}}}};
}

Json Conditions(const char* ready, std::int64_t offset) {
  return Json::array(
      {Json{{"type", "Ready"}, {"status", "True"}, {"lastTransitionTime", Timestamp(offset)}},
       Json{{"type", ready}, {"status", "True"}, {"lastTransitionTime", Timestamp(offset)}}});
}

// What one workload cluster looks like; every choice comes from the
// cluster's own random stream, so one cluster can be made again alone.
struct ClusterPlan {
  int index = 0;
  std::string name;
  bool topology = true;
  int classIndex = 0;
  bool usesPool = true;
  bool hasIdentity = true;
  int identityIndex = 0;
  bool hasAddonSet = true;
  int controlPlaneReplicas = 3;
  int deployments = 1;
  std::string version;
};

// Makes exactly nine draws for any index, and they must be the first ones of the cluster's stream:
// ExpectedSelectiveBackup calls this again with a fresh Rng of the same seed and relies on getting
// the same plan. A draw added ahead of it in MakeCluster alone would make the two disagree.
ClusterPlan PlanCluster(int index, Rng& rng) {
  ClusterPlan p;
  p.index = index;
  p.name = ClusterName(index);
  // Cluster 0 has all four optional parts, so even a namespace of one cluster contains them. The
  // roll stands left of || on purpose: with full first, short-circuiting would skip the draw and
  // shift all later choices of that cluster.
  const bool full = index == 0;
  p.topology = rng.Chance(80) || full;
  p.classIndex = rng.Below(kClassCount);
  p.usesPool = rng.Chance(75) || full;
  p.hasIdentity = rng.Chance(90) || full;
  p.identityIndex = rng.Below(kIdentityCount);
  p.hasAddonSet = rng.Chance(35) || full;
  p.controlPlaneReplicas = rng.Chance(60) ? 3 : 1;
  p.deployments = 1 + rng.Below(3);
  p.version = rng.Chance(70) ? "v1.31.4" : "v1.30.8";
  return p;
}

// One machine and what hangs below it: bootstrap config and its data
// Secret, infrastructure machine, VM, and the VM's address claim and
// address when the cluster draws addresses from its pool.
void MakeMachine(Writer& w, Rng& rng, const ClusterPlan& p, const std::string& ns,
                 const std::string& name, const Owner& owner, const Pairs& labels,
                 const Owner* pool, std::int64_t at) {
  // The ownership made here branches from the Machine: Machine to KubeadmConfig to Secret on one
  // side, and Machine to QelvarMachine to QelvarVM to IPAddressClaim to IPAddress on the other. A
  // reader that follows owners needs four steps from the Machine to reach the address. The Secret
  // and the VM carry only the cluster label, not the full set of machine labels.
  const Owner machine = w.Make(
      kClusterGroup, "Machine", ns, name,
      Meta{labels,
           {{"controlplane.cluster.x-k8s.io/kubeadm-cluster-configuration", "true"}},
           {owner},
           {"machine.cluster.x-k8s.io"},
           "manager"},
      Json{{"clusterName", p.name},
           {"version", p.version},
           {"bootstrap",
            Json{{"configRef", Json{{"apiVersion", std::string(kBootstrapGroup) + "/v1beta1"},
                                    {"kind", "KubeadmConfig"},
                                    {"name", name}}},
                 {"dataSecretName", name}}},
           {"infrastructureRef",
            {{"apiVersion", kInfra + "/v1beta1"}, {"kind", "QelvarMachine"}, {"name", name}}},
           {"providerID", "qelvar://" + Uid(Hash(name), "vm")}},
      Json{{"phase", "Running"},
           {"bootstrapReady", true},
           {"infrastructureReady", true},
           {"nodeRef", {{"kind", "Node"}, {"name", name}}},
           {"conditions", Conditions("NodeHealthy", at)}},
      true);
  const Owner config = w.Make(
      kBootstrapGroup, "KubeadmConfig", ns, name, Meta{labels, {}, {machine}, {}, "manager"},
      Json{{"format", "cloud-config"},
           {"joinConfiguration", {{"nodeRegistration", {{"name", "{{ local_hostname }}"}}}}}},
      Json{{"ready", true}, {"dataSecretName", name}}, true);
  w.Make("", "Secret", ns, name, Meta{ClusterLabels(p.name), {}, {config}, {}, "manager"},
         Json{{"format", "Y2xvdWQtY29uZmln"}, {"value", "I2Nsb3VkLWNvbmZpZwo="}}, nullptr, true);
  // The provider ID is worked out from the machine's name alone, so this call repeats the value
  // written into the Machine above. Both must keep the same inputs, or the two objects would no
  // longer point at the same VM.
  const Owner infraMachine = w.Make(
      kInfra, "QelvarMachine", ns, name,
      Meta{labels, {}, {machine}, {"qelvarmachine.infrastructure.cluster.x-k8s.io"}, "manager"},
      Json{
          {"providerID", "qelvar://" + Uid(Hash(name), "vm")}, {"numCPUs", 4}, {"memoryMiB", 8192}},
      Json{{"ready", true}}, true);
  // Spreads clusters over four networks: index 0 uses vm-network-1, index 5 uses vm-network-2. All
  // machines of one cluster share a network.
  Json device{{"networkName", "vm-network-" + std::to_string(1 + p.index % 4)}};
  if (pool) {
    device["addressesFromPools"] = Json::array(
        {Json{{"apiGroup", kIpamGroup}, {"kind", "InClusterIPPool"}, {"name", pool->name}}});
  } else {
    device["dhcp4"] = true;
  }
  const Owner vm = w.Make(kInfra, "QelvarVM", ns, name,
                          Meta{ClusterLabels(p.name), {}, {infraMachine}, {}, "manager"},
                          Json{{"template", "ubuntu-2204-kube-" + p.version},
                               {"network", {{"devices", Json::array({device})}}},
                               {"numCPUs", 4},
                               {"memoryMiB", 8192},
                               {"diskGiB", 40}},
                          Json{{"ready", true}, {"vmstate", "ready"}}, true);
  // Without a pool the VM uses DHCP and has no claim or address. This path also skips the host
  // draw below, so later suffixes of the cluster depend on whether it uses a pool.
  if (!pool) return;
  // Claim and address share this name, which lets the claim's status point to the address before
  // that object is made.
  const std::string claimName = name + "-eth0-0";
  const Owner claim =
      w.Make(kIpamGroup, "IPAddressClaim", ns, claimName,
             Meta{ClusterLabels(p.name),
                  {},
                  {vm},
                  {"ipam.cluster.x-k8s.io/ip-claim-protection"},
                  "manager"},
             Json{{"poolRef",
                   {{"apiGroup", kIpamGroup}, {"kind", "InClusterIPPool"}, {"name", pool->name}}}},
             Json{{"addressRef", {{"name", claimName}}}}, true);
  // Gives 10 to 209, which lies within the pool's range of .10 to .250.
  const int host = 10 + rng.Below(200);
  // The cluster's index picks the subnet: index 0 gives 10.20.0.x, index 199 gives 10.219.0.x,
  // index 200 gives 10.20.1.x and index 450 gives 10.70.2.x. MakeCluster uses the same formula for
  // the endpoint, the pool range and the gateway, so the expressions must change together. There
  // are 200 * 250 = 50,000 subnets before they repeat.
  w.Make(kIpamGroup, "IPAddress", ns, claimName, Meta{{}, {}, {claim, *pool}, {}, "manager"},
         Json{{"address", Sprintf("10.%d.%d.%d", 20 + p.index % 200, p.index / 200 % 250, host)},
              {"prefix", 24},
              {"gateway", Sprintf("10.%d.%d.1", 20 + p.index % 200, p.index / 200 % 250)},
              {"claimRef", {{"name", claimName}}},
              {"poolRef",
               {{"apiGroup", kIpamGroup}, {"kind", "InClusterIPPool"}, {"name", pool->name}}}},
         nullptr, true);
}

// One workload cluster and everything tied to it.
void MakeCluster(Writer& w, const NamespaceShape& shape, int index) {
  // The index is raised by one because stream 0 of the seed belongs to MakeSurroundings. Since
  // each cluster has its own stream, neither the number of clusters nor the draws of another
  // cluster affect this one.
  Rng rng(Mix(shape.seed, static_cast<std::uint64_t>(index) + 1));
  const ClusterPlan p = PlanCluster(index, rng);
  const std::string& ns = shape.ns;
  const std::string& c = p.name;
  // Condition times advance by one minute per cluster, independently of the creation times, which
  // follow the Writer's count.
  const std::int64_t at = index * 60;
  const std::string classVersion = std::string(kClusterGroup) + "/v1beta1";

  Pairs clusterLabels =
      ClusterLabels(c, {{"environment", index % 5 == 0 ? "production" : "staging"}});
  // Added after ClusterLabels returned and only to this list, so it appears on the Cluster object
  // and not on the objects below it.
  if (p.topology) clusterLabels.emplace_back("topology.cluster.x-k8s.io/owned", "");
  Json clusterSpec{
      {"clusterNetwork",
       {{"pods", {{"cidrBlocks", Json::array({"192.168.0.0/16"})}}},
        {"services", {{"cidrBlocks", Json::array({"10.96.0.0/12"})}}},
        {"serviceDomain", "cluster.local"}}},
      {"controlPlaneEndpoint",
       {{"host", Sprintf("10.%d.%d.10", 20 + index % 200, index / 200 % 250)}, {"port", 6443}}},
      {"controlPlaneRef",
       {{"apiVersion", std::string(kControlPlaneGroup) + "/v1beta1"},
        {"kind", "KubeadmControlPlane"},
        {"name", c + "-control-plane"},
        {"namespace", ns}}},
      {"infrastructureRef",
       {{"apiVersion", kInfra + "/v1beta1"},
        {"kind", "QelvarCluster"},
        {"name", c},
        {"namespace", ns}}}};
  if (p.topology) {
    Json workers = Json::array();
    for (int d = 0; d < p.deployments; ++d) {
      workers.push_back(
          Json{{"class", "default-worker"}, {"name", "md-" + std::to_string(d)}, {"replicas", 2}});
    }
    // Names the class by the drawn index; MakeClass must use the same "class-N" form. A cluster
    // without topology also draws an index, but nothing in its objects mentions it.
    clusterSpec["topology"] = Json{{"class", "class-" + std::to_string(p.classIndex)},
                                   {"version", p.version},
                                   {"controlPlane", {{"replicas", p.controlPlaneReplicas}}},
                                   {"workers", {{"machineDeployments", std::move(workers)}}}};
  }
  const Owner cluster = w.Make(kClusterGroup, "Cluster", ns, c,
                               Meta{clusterLabels,
                                    {{"cluster.x-k8s.io/managed-by-team", "platform"}},
                                    {},
                                    {"cluster.cluster.x-k8s.io"},
                                    "manager"},
                               std::move(clusterSpec),
                               Json{{"phase", "Provisioned"},
                                    {"infrastructureReady", true},
                                    {"controlPlaneReady", true},
                                    {"conditions", Conditions("ControlPlaneReady", at)}},
                               false);

  Json infraSpec{{"server", "https://qelvar-api.example.test"},
                 {"thumbprint", "3A:9F:1C:00:5E:7B:22:D4"}};
  if (p.hasIdentity) {
    infraSpec["identityRef"] = Json{{"kind", "QelvarClusterIdentity"},
                                    {"name", "identity-" + std::to_string(p.identityIndex)}};
  }
  w.Make(kInfra, "QelvarCluster", ns, c,
         Meta{ClusterLabels(c),
              {},
              {cluster},
              {"qelvarcluster.infrastructure.cluster.x-k8s.io"},
              "manager"},
         std::move(infraSpec), Json{{"ready", true}}, true);

  // Stays empty when the cluster uses no pool; machines then receive a null pointer and fall back
  // to DHCP. The pool has neither labels nor owners, so it is tied to the cluster only through the
  // objects that name it: VM devices, claims and addresses.
  std::optional<Owner> pool;
  if (p.usesPool) {
    pool = w.Make(kIpamGroup, "InClusterIPPool", ns, c + "-pool", Meta{},
                  Json{{"addresses", Json::array({Sprintf("10.%d.%d.10-10.%d.%d.250",
                                                          20 + index % 200, index / 200 % 250,
                                                          20 + index % 200, index / 200 % 250)})},
                       {"prefix", 24},
                       {"gateway", Sprintf("10.%d.%d.1", 20 + index % 200, index / 200 % 250)}},
                  Json{{"ipAddresses", {{"free", 200}, {"used", 8}}}}, true);
  }

  const std::string cpName = c + "-control-plane";
  // One random suffix is drawn among the arguments of this call. C++ leaves the order of
  // evaluating arguments open, so two draws in a single call could come out differently between
  // compilers; further draws belong in statements of their own, as with the hash and suffix of a
  // MachineSet below.
  const Owner cpTemplate =
      w.Make(kInfra, "QelvarMachineTemplate", ns, cpName + "-" + rng.Suffix(5),
             Meta{ClusterLabels(c), {}, {cluster}, {}, "manager"},
             Json{{"template", {{"spec", {{"numCPUs", 4}, {"memoryMiB", 8192}}}}}}, nullptr, true);
  const Owner controlPlane = w.Make(
      kControlPlaneGroup, "KubeadmControlPlane", ns, cpName,
      Meta{ClusterLabels(c), {}, {cluster}, {"kubeadm.controlplane.cluster.x-k8s.io"}, "manager"},
      Json{{"replicas", p.controlPlaneReplicas},
           {"version", p.version},
           {"kubeadmConfigSpec", {{"format", "cloud-config"}}},
           {"machineTemplate", {{"infrastructureRef", w.Ref(cpTemplate, ns)}}}},
      Json{{"replicas", p.controlPlaneReplicas},
           {"readyReplicas", p.controlPlaneReplicas},
           {"initialized", true},
           {"ready", true}},
      true);
  // These four belong to the control plane, while the kubeconfig Secret after them belongs to the
  // Cluster, so an owner walk finds them at different depths.
  for (const char* secret : {"ca", "etcd", "sa", "proxy"}) {
    w.Make(
        "", "Secret", ns, c + "-" + secret,
        Meta{ClusterLabels(c), {}, {controlPlane}, {}, "manager"},
        Json{{"tls.crt", "bm90IGEgcmVhbCBjZXJ0aWZpY2F0ZQ=="}, {"tls.key", "bm90IGEgcmVhbCBrZXk="}},
        nullptr, true);
  }
  w.Make("", "Secret", ns, c + "-kubeconfig", Meta{ClusterLabels(c), {}, {cluster}, {}, "manager"},
         Json{{"value", "YXBpVmVyc2lvbjogdjEKa2luZDogQ29uZmlnCg=="}}, nullptr, true);
  // Makes as many machines as the control plane's spec and status claim, one or three. They are
  // owned by the control plane directly, with no MachineSet between.
  for (int k = 0; k < p.controlPlaneReplicas; ++k) {
    MakeMachine(w, rng, p, ns, cpName + "-" + rng.Suffix(5), controlPlane,
                ClusterLabels(c, {{"cluster.x-k8s.io/control-plane", ""},
                                  {"cluster.x-k8s.io/control-plane-name", cpName}}),
                pool ? &*pool : nullptr, at);
  }

  for (int d = 0; d < p.deployments; ++d) {
    const std::string md = c + "-md-" + std::to_string(d);
    // Both templates are owned by the Cluster, not by the deployment that uses them. They are made
    // first because the deployment's spec refers to them by their randomly suffixed names.
    const Owner infraTemplate = w.Make(
        kInfra, "QelvarMachineTemplate", ns, md + "-" + rng.Suffix(5),
        Meta{ClusterLabels(c), {}, {cluster}, {}, "manager"},
        Json{{"template", {{"spec", {{"numCPUs", 4}, {"memoryMiB", 16384}}}}}}, nullptr, true);
    const Owner bootstrapTemplate =
        w.Make(kBootstrapGroup, "KubeadmConfigTemplate", ns, md + "-" + rng.Suffix(5),
               Meta{ClusterLabels(c), {}, {cluster}, {}, "manager"},
               Json{{"template", {{"spec", {{"format", "cloud-config"}}}}}}, nullptr, true);
    // Serves as the deployment's labels, its selector and the health check's selector. Set and
    // machine labels below start as copies of it and only add pairs, so the selectors match the
    // machines as well.
    const Pairs mdLabels = ClusterLabels(c, {{"cluster.x-k8s.io/deployment-name", md}});
    // Gives 1 to 4. The same number goes into the deployment, its health check and the current
    // MachineSet, so the counts agree with the machines really made.
    const int replicas = 1 + rng.Below(4);
    const Owner deployment = w.Make(
        kClusterGroup, "MachineDeployment", ns, md, Meta{mdLabels, {}, {cluster}, {}, "manager"},
        Json{{"clusterName", c},
             {"replicas", replicas},
             {"selector", MatchLabels(mdLabels)},
             {"template",
              {{"spec",
                {{"clusterName", c},
                 {"version", p.version},
                 {"bootstrap", {{"configRef", w.Ref(bootstrapTemplate, ns)}}},
                 {"infrastructureRef", w.Ref(infraTemplate, ns)}}}}}},
        Json{{"replicas", replicas}, {"readyReplicas", replicas}, {"phase", "Running"}}, true);
    w.Make(kClusterGroup, "MachineHealthCheck", ns, md,
           Meta{ClusterLabels(c), {}, {cluster}, {}, "manager"},
           Json{{"clusterName", c},
                {"selector", MatchLabels(mdLabels)},
                {"maxUnhealthy", "40%"},
                {"nodeStartupTimeout", "10m"}},
           Json{{"expectedMachines", replicas}, {"currentHealthy", replicas}}, true);
    // A rollout leaves the previous set behind, scaled to zero.
    const int sets = rng.Chance(30) ? 2 : 1;
    for (int s = 0; s < sets; ++s) {
      const std::string hash = rng.Digits(10);
      const std::string ms = md + "-" + rng.Suffix(5);
      // Only the last set holds machines. With two sets and three replicas, the first gets 0 and
      // the second 3; with one set, that one gets all 3.
      const int machines = s + 1 == sets ? replicas : 0;
      Pairs msLabels = mdLabels;
      // The hash makes each set's selector narrower than the deployment's, so a set selects its
      // own machines and not those of its neighbour.
      msLabels.emplace_back("machine-template-hash", hash);
      const Owner set = w.Make(kClusterGroup, "MachineSet", ns, ms,
                               Meta{msLabels, {}, {deployment}, {}, "manager"},
                               Json{{"clusterName", c},
                                    {"replicas", machines},
                                    {"selector", MatchLabels(msLabels)}},
                               Json{{"replicas", machines}, {"readyReplicas", machines}}, true);
      Pairs machineLabels = msLabels;
      machineLabels.emplace_back("cluster.x-k8s.io/set-name", ms);
      for (int m = 0; m < machines; ++m) {
        MakeMachine(w, rng, p, ns, ms + "-" + rng.Suffix(5), set, machineLabels,
                    pool ? &*pool : nullptr, at);
      }
    }
  }

  // Tied to the cluster by the platform's label, by name, by label.
  w.Make(
      kPlatformGroup, "ClusterBootstrap", ns, c,
      Meta{{{std::string(core::kPlatformClusterNameLabel), c}}, {}, {}, {}, "platform-manager"},
      Json{{"kubernetesRelease", p.version + "-corvane.1"}}, Json{{"phase", "Ready"}}, true);
  // Has no labels and no owners, so only its name, made of the cluster name and the credential
  // suffix, links it to the cluster.
  w.Make("", "Secret", ns, c + "-" + std::string(core::kCredentialSuffix), Meta{},
         Json{{"username", "dXNlcg=="}, {"password", "cGFzcw=="}}, nullptr, true);
  w.Make("", "ConfigMap", ns, c + "-settings",
         Meta{ClusterLabels(c), {}, {}, {}, "platform-manager"},
         Json{{"region", "eu-" + std::to_string(1 + index % 3)}}, nullptr, true);
  w.Make("", "Service", ns, c + "-apiserver-lb", Meta{ClusterLabels(c), {}, {}, {}, "manager"},
         Json{{"type", "LoadBalancer"}, {"ports", Json::array({Json{{"port", 6443}}})}}, nullptr,
         true);
  // Labelled for the cluster, but service accounts are never collected.
  w.Make("", "ServiceAccount", ns, c + "-autoscaler", Meta{ClusterLabels(c), {}, {}, {}, "manager"},
         nullptr, nullptr, false);

  // The three objects test three kinds of link: the set is only labelled for the cluster, the
  // manifests ConfigMap has no label and is owned by the set alone, and the binding is owned by
  // both, with the Cluster as the controlling owner.
  if (p.hasAddonSet) {
    const Owner set = w.Make(
        kAddonsGroup, "ClusterResourceSet", ns, c + "-cni",
        Meta{ClusterLabels(c), {}, {}, {}, "platform-manager"},
        Json{{"clusterSelector", {{"matchLabels", {{std::string(core::kClusterNameLabel), c}}}}},
             {"resources",
              Json::array({Json{{"kind", "ConfigMap"}, {"name", c + "-cni-manifests"}}})}},
        nullptr, true);
    w.Make("", "ConfigMap", ns, c + "-cni-manifests", Meta{{}, {}, {set}, {}, "manager"},
           Json{{"cni.yaml", "kind: DaemonSet\n"}}, nullptr, true);
    w.Make(kAddonsGroup, "ClusterResourceSetBinding", ns, c,
           Meta{ClusterLabels(c), {}, {cluster, set}, {}, "manager"},
           Json{{"clusterName", c},
                {"bindings", Json::array({Json{{"clusterResourceSetName", c + "-cni"}}})}},
           nullptr, true);
  }
}

// ClusterClass `index` with the templates it owns.
void MakeClass(Writer& w, const std::string& ns, int index) {
  // The class refers to its templates by name before they exist, so the suffixes in the spec and
  // in the calls below must stay equal. It names three of the five templates; the
  // QelvarClusterTemplate and the control-plane machine template are linked by ownership only.
  const std::string name = "class-" + std::to_string(index);
  const Owner cls = w.Make(
      kClusterGroup, "ClusterClass", ns, name, Meta{},
      Json{
          {"controlPlane",
           {{"ref", {{"kind", "KubeadmControlPlaneTemplate"}, {"name", name + "-control-plane"}}}}},
          {"workers",
           {{"machineDeployments",
             Json::array({Json{
                 {"class", "default-worker"},
                 {"template",
                  {{"bootstrap",
                    {{"ref", {{"kind", "KubeadmConfigTemplate"}, {"name", name + "-worker"}}}}},
                   {"infrastructure",
                    {{"ref", {{"kind", "QelvarMachineTemplate"}, {"name", name + "-worker"}}}}}}}}})}}}},
      nullptr, true);
  const Meta owned{{}, {}, {cls}, {}, "manager"};
  w.Make(kControlPlaneGroup, "KubeadmControlPlaneTemplate", ns, name + "-control-plane", owned,
         Json{{"template", {{"spec", {{"kubeadmConfigSpec", {{"format", "cloud-config"}}}}}}}}, nullptr,
         true);
  w.Make(kInfra, "QelvarClusterTemplate", ns, name, owned,
         Json{{"template", {{"spec", {{"server", "https://qelvar-api.example.test"}}}}}}, nullptr,
         true);
  w.Make(kInfra, "QelvarMachineTemplate", ns, name + "-control-plane", owned,
         Json{{"template", {{"spec", {{"numCPUs", 4}}}}}}, nullptr, true);
  w.Make(kInfra, "QelvarMachineTemplate", ns, name + "-worker", owned,
         Json{{"template", {{"spec", {{"numCPUs", 8}}}}}}, nullptr, true);
  w.Make(kBootstrapGroup, "KubeadmConfigTemplate", ns, name + "-worker", owned,
         Json{{"template", {{"spec", {{"format", "cloud-config"}}}}}}, nullptr, true);
}

// Infrastructure identity `index` and its credentials Secret.
void MakeIdentity(Writer& w, int index) {
  // The identity is cluster-scoped and its Secret lives in the provider's namespace, with the
  // identity as owner. The spec gives only the Secret's name, so both strings must be built alike.
  // ListWriter counts neither as part of the namespace unless the shape uses that same namespace.
  const std::string name = "identity-" + std::to_string(index);
  const Owner identity = w.Make(
      kInfra, "QelvarClusterIdentity", "", name, Meta{},
      Json{{"secretName", name + "-secret"}, {"allowedNamespaces", {{"selector", Json::object()}}}},
      Json{{"ready", true}}, true);
  w.Make("", "Secret", std::string(core::kDefaultCapqNamespace), name + "-secret",
         Meta{{}, {}, {identity}, {}, "manager"},
         Json{{"username", "dXNlcg=="}, {"password", "cGFzcw=="}}, nullptr, true);
}

// The runtime-extension components: every object carrying the label is in
// every selective backup.
void MakeRuntimeExtension(Writer& w) {
  // Draws nothing and uses fixed names, so the result differs between shapes only in its uids,
  // which follow the seed. The label pair also serves as selector and pod labels of the Deployment
  // and ReplicaSet, and the two pods made below match their replica count of 2.
  const std::string ns = kRuntimeExtensionNamespace;
  const Pairs rx{{std::string(core::kRuntimeExtensionLabelKey),
                  std::string(core::kRuntimeExtensionLabelValue)}};
  w.Make(kRuntimeGroup, "ExtensionConfig", "", "runtime-extension", Meta{rx, {}, {}, {}, "manager"},
         Json{{"clientConfig",
               {{"service", {{"name", "runtime-extension-webhook"}, {"namespace", ns}}}}}},
         nullptr, true);
  const std::string image = "registry.example.test/rx:v1.2.0";
  const Owner deployment =
      w.Make("apps", "Deployment", ns, "runtime-extension-manager", Meta{rx, {}, {}, {}, "manager"},
             WorkloadSpec(2, rx, image), nullptr, true);
  const Owner replicas =
      w.Make("apps", "ReplicaSet", ns, "runtime-extension-manager-6c9d7f8b5",
             Meta{rx, {}, {deployment}, {}, "manager"}, WorkloadSpec(2, rx, image), nullptr, true);
  for (const char* pod :
       {"runtime-extension-manager-6c9d7f8b5-k2x7p", "runtime-extension-manager-6c9d7f8b5-q9z4t"}) {
    w.Make("", "Pod", ns, pod, Meta{rx, {}, {replicas}, {}, "manager"}, PodSpec(image),
           Json{{"phase", "Running"}}, true);
  }
  w.Make("", "Service", ns, "runtime-extension-webhook", Meta{rx, {}, {}, {}, "manager"},
         Json{{"ports", Json::array({Json{{"port", 443}}})}}, nullptr, true);
  w.Make("", "Secret", ns, "runtime-extension-webhook-tls", Meta{rx, {}, {}, {}, "manager"},
         Json{{"tls.crt", "Y2VydA=="}}, nullptr, true);
  w.Make("", "ServiceAccount", ns, "runtime-extension-manager", Meta{rx, {}, {}, {}, "manager"},
         nullptr, nullptr, true);
}

// Objects no backup of the namespace names: providers' own namespaces,
// cluster-scoped objects, sparse objects of the generated resources.
void MakeSurroundings(Writer& w, const NamespaceShape& shape,
                      const std::vector<fake::ResourceType>& table, std::size_t baseRows) {
  // Stream 0 of the seed, which MakeCluster avoids by adding 1 to its index.
  Rng rng(Mix(shape.seed, 0));
  const std::string capq(core::kDefaultCapqNamespace);
  const std::vector<std::string> namespaces = {
      shape.ns,      capq,          kRuntimeExtensionNamespace,
      "kube-system", "capi-system", "corvane-system",
      "default",     "quarrow"};
  for (const auto& ns : namespaces)
    w.Make("", "Namespace", "", ns, Meta{}, nullptr, Json{{"phase", "Active"}}, false);
  for (const auto& ns : namespaces) {
    w.Make("", "ConfigMap", ns, "kube-root-ca.crt", Meta{}, Json{{"ca.crt", "-----"}}, nullptr,
           false);
    w.Make("", "ServiceAccount", ns, "default", Meta{}, nullptr, nullptr, false);
  }
  w.Make("", "ConfigMap", std::string(kRuntimeExtensionNamespace), "runtime-extension-settings",
         Meta{}, Json{{"level", "info"}}, nullptr, false);
  w.Make(kRuntimeGroup, "ExtensionConfig", "", "legacy-hooks", Meta{},
         Json{{"clientConfig", {{"url", "https://legacy-hooks.example.test"}}}}, nullptr, false);
  // Provider controllers.
  for (const char* ns : {"capi-system", "capq-system", "corvane-system"}) {
    // Takes the part before the dash, so "capi-system" gives "capi-controller-manager".
    const std::string name =
        std::string(ns).substr(0, std::string(ns).find('-')) + "-controller-manager";
    const Pairs labels{{"control-plane", "controller-manager"}};
    const std::string image = "registry.example.test/" + name + ":v1.0.0";
    const Owner d = w.Make("apps", "Deployment", ns, name, Meta{labels, {}, {}, {}, "manager"},
                           WorkloadSpec(1, labels, image), nullptr, false);
    const Owner rs =
        w.Make("apps", "ReplicaSet", ns, name + "-5f7b9c", Meta{labels, {}, {d}, {}, "manager"},
               WorkloadSpec(1, labels, image), nullptr, false);
    w.Make("", "Pod", ns, name + "-5f7b9c-" + rng.Suffix(5), Meta{labels, {}, {rs}, {}, "manager"},
           PodSpec(image), Json{{"phase", "Running"}}, false);
    w.Make("", "Service", ns, name + "-metrics", Meta{labels, {}, {}, {}, "manager"},
           Json{{"ports", Json::array({Json{{"port", 8443}}})}}, nullptr, false);
    w.Make("", "Secret", ns, name + "-webhook-tls", Meta{}, Json{{"tls.crt", "Y2VydA=="}}, nullptr,
           false);
  }
  // Minor and patch number rise together, from v1.26.3 to v1.31.8.
  for (int k = 0; k < 6; ++k) {
    w.Make(kPlatformGroup, "KubernetesRelease", "", Sprintf("v1.%d.%d-corvane.1", 26 + k, 3 + k),
           Meta{}, Json{{"version", Sprintf("v1.%d.%d", 26 + k, 3 + k)}}, nullptr, false);
  }
  for (const char* cs : {"etcd-0", "scheduler", "controller-manager"}) {
    w.Make("", "ComponentStatus", "", cs, Meta{}, nullptr, nullptr, false);
  }
  w.Make(kIpamGroup, "GlobalInClusterIPPool", "", "shared-pool", Meta{},
         Json{{"addresses", Json::array({"172.16.0.10-172.16.0.250"})}, {"prefix", 24}}, nullptr,
         false);
  // Read-only, so never collected, despite the runtime-extension label.
  w.Make("data.corvane.io", "ClusterMetric", shape.ns, "fleet-usage",
         Meta{{{std::string(core::kRuntimeExtensionLabelKey),
                std::string(core::kRuntimeExtensionLabelValue)}},
              {},
              {},
              {},
              "manager"},
         Json::object(), nullptr, false);
  // Namespace leftovers, a few per ten clusters.
  for (int k = 0; k < std::max(1, shape.clusters / 10); ++k) {
    char report[32], event[32];
    std::snprintf(report, sizeof report, "fleet-report-%04d", k);
    std::snprintf(event, sizeof event, "fleet.%016llx", static_cast<unsigned long long>(Mix(shape.seed, 1000 + k)));
    w.Make("", "ConfigMap", shape.ns, report, Meta{}, Json{{"report", "ok"}}, nullptr, false);
    w.Make("", "Event", shape.ns, event, Meta{}, nullptr, nullptr, false);
  }
  // The generated resources: a CRD each, and mostly no or a few objects; a
  // tenth of them grow with the namespace.
  for (std::size_t r = baseRows; r < table.size(); ++r) {
    const fake::ResourceType& t = table[r];
    // A definition is made only for groups that contain a dot and do not end in "k8s.io". That
    // leaves out "", "apps" and "batch" as well as the cluster.x-k8s.io groups, and gives for
    // example "upgradeplans.upgrade.corvane.io".
    if (!t.group.empty() && t.group.find('.') != std::string::npos &&
        !t.group.ends_with("k8s.io")) {
      w.Make("apiextensions.k8s.io", "CustomResourceDefinition", "", t.plural + "." + t.group,
             Meta{},
             Json{{"group", t.group},
                  {"names", {{"kind", t.kind}, {"plural", t.plural}}},
                  {"scope", t.namespaced ? "Namespaced" : "Cluster"}},
             nullptr, false);
    }
    const int roll = rng.Below(100);
    // Rolls 0 to 54 give no objects, 55 to 89 give 1 to 5, and 90 to 99 give an eighth of the
    // cluster count but at least 1, so 125 for 1000 clusters. Only the middle branch draws a
    // second number, so how many draws a row uses depends on its roll.
    const int count = roll < 55   ? 0
                      : roll < 90 ? 1 + rng.Below(5)
                                  : std::max(1, shape.clusters / 8);
    const std::string ns = !t.namespaced ? "" : rng.Chance(70) ? shape.ns : "kube-system";
    for (int k = 0; k < count; ++k) {
      // The empty object as spec is not the same as null: the object gets "spec": {} and a
      // generation. Names count up from zero, as in "alertrule-0".
      w.Make(t.group, t.kind, ns, Lower(t.kind) + "-" + std::to_string(k), Meta{}, Json::object(),
             nullptr, false);
    }
  }
}

// The kinds the namespace is made of.
const std::vector<std::pair<std::string, std::string>>& NeededKinds() {
  // Used in two ways: GenerateNamespace checks that the table has each of these kinds, and
  // ExpectedSelectiveBackup builds its whole table from them. A maker called from there that
  // starts to use another kind must add it here, or Make throws when it looks the kind up.
  static const std::vector<std::pair<std::string, std::string>> kinds = {
      {kClusterGroup, "Cluster"},
      {kClusterGroup, "ClusterClass"},
      {kClusterGroup, "Machine"},
      {kClusterGroup, "MachineDeployment"},
      {kClusterGroup, "MachineSet"},
      {kClusterGroup, "MachineHealthCheck"},
      {kControlPlaneGroup, "KubeadmControlPlane"},
      {kControlPlaneGroup, "KubeadmControlPlaneTemplate"},
      {kBootstrapGroup, "KubeadmConfig"},
      {kBootstrapGroup, "KubeadmConfigTemplate"},
      {kInfra, "QelvarCluster"},
      {kInfra, "QelvarClusterTemplate"},
      {kInfra, "QelvarMachine"},
      {kInfra, "QelvarMachineTemplate"},
      {kInfra, "QelvarVM"},
      {kInfra, "QelvarClusterIdentity"},
      {kIpamGroup, "IPAddress"},
      {kIpamGroup, "IPAddressClaim"},
      {kIpamGroup, "InClusterIPPool"},
      {kIpamGroup, "GlobalInClusterIPPool"},
      {kAddonsGroup, "ClusterResourceSet"},
      {kAddonsGroup, "ClusterResourceSetBinding"},
      {kRuntimeGroup, "ExtensionConfig"},
      {kPlatformGroup, "ClusterBootstrap"},
      {kPlatformGroup, "KubernetesRelease"},
      {"data.corvane.io", "ClusterMetric"},
      {"apiextensions.k8s.io", "CustomResourceDefinition"},
      {"", "Namespace"},
      {"", "ConfigMap"},
      {"", "Secret"},
      {"", "Service"},
      {"", "ServiceAccount"},
      {"", "Pod"},
      {"", "Event"},
      {"", "ComponentStatus"},
      {"apps", "Deployment"},
      {"apps", "ReplicaSet"}};
  return kinds;
}

// Collects objects into `kind: List` documents of a bounded size.
class ListWriter {
 public:
  // Keeps a reference, so the GeneratedNamespace must stay in place for as long as this writer is
  // used, and its ns must be set before the first Add, which compares against it.
  explicit ListWriter(GeneratedNamespace& out) : out_(out) {}
  void Add(Json&& obj, const ObjectRef& ref) {
    ++out_.objects;
    // Cluster-scoped objects have an empty namespace and so count only in the total.
    if (ref.ns == out_.ns) ++out_.objectsInNamespace;
    items_.push_back(std::move(obj));
    // Limits how much JSON is held as a tree at a time: 4500 objects become documents of 2000,
    // 2000 and 500, the last one through the closing Flush.
    if (items_.size() >= 2000) Flush();
  }
  void Flush() {
    // Avoids an empty List when the object count is an exact multiple of 2000 and the closing call
    // finds nothing left.
    if (items_.empty()) return;
    Json list{{"apiVersion", "v1"}, {"kind", "List"}, {"items", std::move(items_)}};
    out_.documents.push_back(list.dump());
    // The items were moved into the list above, so the member needs a fresh empty array before the
    // next Add.
    items_ = Json::array();
  }

 private:
  GeneratedNamespace& out_;
  Json items_ = Json::array();
};

}  // namespace

Result<GeneratedNamespace> GenerateNamespace(const NamespaceShape& shape,
                                             const std::vector<fake::ResourceType>& base) {
  // Rejects zero, negative and too large counts before any work. The upper bound keeps cluster
  // names at five digits.
  if (shape.clusters < 1 || shape.clusters > 99999) {
    return Fail(Errorf("cluster count %d is out of range (1-99999)", shape.clusters));
  }
  GeneratedNamespace out;
  out.ns = shape.ns;
  out.resources = BuildTable(base);
  // The writer holds a reference to out and the lambda below one to the writer, so out must not be
  // moved before the last Flush. Its ns and resources are set first because the counting and the
  // Writer's constructor read them.
  ListWriter lists(out);
  Writer w(out.resources, shape.seed,
           [&](Json&& obj, ObjectRef&& ref, bool) { lists.Add(std::move(obj), ref); });
  for (const auto& [group, kind] : NeededKinds()) {
    if (auto ok = w.Check(group, kind); !ok) return Fail(ok.error());
  }
  // The order of these calls decides the running numbers: a new object in the surroundings changes
  // the resourceVersion of all classes and clusters after it. Names, uids and cluster plans stay
  // the same, as they do not depend on the Writer's count.
  MakeSurroundings(w, shape, out.resources, base.size());
  for (int k = 0; k < kClassCount; ++k) MakeClass(w, shape.ns, k);
  for (int k = 0; k < kIdentityCount; ++k) MakeIdentity(w, k);
  MakeRuntimeExtension(w);
  for (int k = 0; k < shape.clusters; ++k) {
    out.clusterNames.push_back(ClusterName(k));
    MakeCluster(w, shape, k);
  }
  // Writes out the last, partly filled document; without it up to 1999 objects would be counted
  // but missing from the documents.
  lists.Flush();
  return out;
}

// Replays one cluster, the class and identity its plan uses, and the runtime extension, and keeps
// the references flagged inBackup. The shape's seed and ns must be those given to
// GenerateNamespace, and index must be below its cluster count, or the references name objects the
// namespace does not have.
std::vector<ObjectRef> ExpectedSelectiveBackup(const NamespaceShape& shape, int index) {
  // An ordered set, so the returned list is sorted and free of duplicates and can be compared
  // directly with another sorted list.
  std::set<ObjectRef> refs;
  auto collect = [&](Json&&, ObjectRef&& ref, bool inBackup) {
    if (inBackup) refs.insert(std::move(ref));
  };
  // Only the kinds matter here, not the versions the table would serve.
  std::vector<fake::ResourceType> kinds;
  for (const auto& [group, kind] : NeededKinds()) {
    kinds.push_back(fake::ResourceType{.group = group, .versions = {"v1"}, .kind = kind});
  }
  Writer w(kinds, shape.seed, collect);
  MakeCluster(w, shape, index);
  // MakeCluster keeps its Rng to itself, so the plan is drawn again from a new one with the same
  // seed expression. The two expressions must stay identical, or the class and identity added here
  // would not be the ones the cluster refers to.
  Rng rng(Mix(shape.seed, static_cast<std::uint64_t>(index) + 1));
  const ClusterPlan p = PlanCluster(index, rng);
  // Only a cluster with topology names a class, so without it no class or class template is
  // expected; the identity below follows the same rule.
  if (p.topology) MakeClass(w, shape.ns, p.classIndex);
  if (p.hasIdentity) MakeIdentity(w, p.identityIndex);
  MakeRuntimeExtension(w);
  return {refs.begin(), refs.end()};
}

}  // namespace cbp::bench
