/*
 * Checks the conversion of a Cluster object into its backup copy, where the item's apiVersion
 * decides which schema applies. Versions with a schema are pruned and type-checked by it; other
 * versions are kept whole, with some members still checked. Besides the hand-written cases,
 * Generate walks the schema files from the source tree and builds a pair of documents, one holding
 * the defined members and one with unknown members mixed in, so that pruning the second must give
 * the first. StoredCopy also pauses and annotates the copy, so tests of pruning alone call
 * PruneToClusterSchema.
 */
#include "plugin/backup/cluster_schema.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "plugin/backup/backup_cluster_action.h"
#include "support/build_paths.h"

namespace cbp::backup {
namespace {

using nlohmann::json;

const char* kAnnotation = "backup.quarrow.io/must-include-additional-items";

// The name and namespace are written last and so win over the caller's. The apiVersion is fixed at
// v1beta1; a test of another version must overwrite it on the returned object, since it selects
// the schema.
json Item(json spec = json::object(), json metadata = json::object()) {
  metadata["name"] = "c1";
  metadata["namespace"] = "ns1";
  return json{{"apiVersion", "cluster.x-k8s.io/v1beta1"},
              {"kind", "Cluster"},
              {"metadata", metadata},
              {"spec", spec}};
}

// A Cluster that was already paused gets a second annotation, because the forced spec.paused of
// true would otherwise hide its earlier state. A paused of false gets no such record.
TEST(StoredCopyTest, PausedAndAnnotated) {
  struct Case {
    std::string name;
    json item;
    json wantAnnotations;
  } cases[] = {
      {"no annotations", Item(), json{{kAnnotation, "true"}}},
      {"other annotations kept", Item({}, {{"annotations", {{"a", "1"}, {"b", "2"}}}}),
       json{{"a", "1"}, {"b", "2"}, {kAnnotation, "true"}}},
      {"false becomes true", Item({}, {{"annotations", {{kAnnotation, "false"}}}}),
       json{{kAnnotation, "true"}}},
      {"already paused: recorded, so that a restore leaves it paused", Item({{"paused", true}}),
       json{{kAnnotation, "true"}, {"backup.quarrow.io/paused-before-backup", "true"}}},
      {"paused false", Item({{"paused", false}}), json{{kAnnotation, "true"}}},
  };
  for (const auto& c : cases) {
    Result<json> stored = BackupClusterAction::StoredCopy(c.item);
    ASSERT_TRUE(stored.has_value()) << c.name << ": " << stored.error().Text();
    EXPECT_EQ((*stored)["spec"]["paused"], true) << c.name;
    EXPECT_EQ((*stored)["metadata"]["annotations"], c.wantAnnotations) << c.name;
    EXPECT_EQ((*stored)["metadata"]["name"], "c1");
  }
}

// The planted unknown members sit at the top level, in metadata, in nested objects and in list
// elements. The JSON under fieldsV1 and under a variable's value has no fixed shape, so it is kept
// as it is, including a null.
TEST(StoredCopyTest, PrunesToTheSchema) {
  const json item = json::parse(R"({
    "apiVersion": "cluster.x-k8s.io/v1beta1", "kind": "Cluster", "extraTop": 1,
    "metadata": {"name": "c1", "namespace": "ns1", "uid": "u1", "labels": {"l": "v"},
                 "creationTimestamp": "2026-01-02T03:04:05Z", "generation": 3,
                 "managedFields": [{"manager": "m", "fieldsV1": {"f:spec": {"f:x": {}}}, "bogus": 1}],
                 "ownerReferences": [{"apiVersion": "v1", "kind": "K", "name": "n", "uid": "o", "controller": true, "x": 1}],
                 "unknownMeta": "x"},
    "spec": {
      "extra": {"deep": true},
      "clusterNetwork": {"apiServerPort": 6443, "pods": {"cidrBlocks": ["10.0.0.0/8"], "junk": 1}},
      "controlPlaneEndpoint": {"host": "h", "port": 6443},
      "topology": {"class": "cc1", "version": "v1.31.0",
                   "variables": [{"name": "v", "value": {"any": ["thing", 1, {"x": null}]}, "other": 2}],
                   "workers": {"machineDeployments": [{"class": "md", "name": "md-0", "replicas": 3,
                               "strategy": {"rollingUpdate": {"maxSurge": "25%", "maxUnavailable": 1}}}]}}
    },
    "status": {"phase": "Provisioned", "infrastructureReady": true, "whatever": [1]}
  })");
  Result<json> stored = PruneToClusterSchema(item);
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  const json want = json::parse(R"({
    "apiVersion": "cluster.x-k8s.io/v1beta1", "kind": "Cluster",
    "metadata": {"name": "c1", "namespace": "ns1", "uid": "u1", "labels": {"l": "v"},
                 "creationTimestamp": "2026-01-02T03:04:05Z", "generation": 3,
                 "managedFields": [{"manager": "m", "fieldsV1": {"f:spec": {"f:x": {}}}}],
                 "ownerReferences": [{"apiVersion": "v1", "kind": "K", "name": "n", "uid": "o", "controller": true}]},
    "spec": {
      "clusterNetwork": {"apiServerPort": 6443, "pods": {"cidrBlocks": ["10.0.0.0/8"]}},
      "controlPlaneEndpoint": {"host": "h", "port": 6443},
      "topology": {"class": "cc1", "version": "v1.31.0",
                   "variables": [{"name": "v", "value": {"any": ["thing", 1, {"x": null}]}}],
                   "workers": {"machineDeployments": [{"class": "md", "name": "md-0", "replicas": 3,
                               "strategy": {"rollingUpdate": {"maxSurge": "25%", "maxUnavailable": 1}}}]}}
    },
    "status": {"phase": "Provisioned", "infrastructureReady": true}
  })");
  EXPECT_EQ(*stored, want) << stored->dump(2);
}

// The path is built from member names and list indexes, so replicas of 1.5 in the first machine
// deployment is reported at machineDeployments[0].replicas. An item that is an array has no member
// to name, and the message speaks of the item instead.
TEST(StoredCopyTest, WrongTypesAreRejectedWithTheirPath) {
  struct Case {
    json item;
    std::string want;
  } cases[] = {
      {Item({{"paused", "yes"}}),
       R"(failed to convert unstructured content into the cluster: cannot decode member "spec.paused": expected boolean, got string)"},
      {Item({{"clusterNetwork", {{"apiServerPort", "6443"}}}}),
       R"(failed to convert unstructured content into the cluster: cannot decode member "spec.clusterNetwork.apiServerPort": expected integer, got string)"},
      {Item({{"topology", {{"workers", {{"machineDeployments", {{{"replicas", 1.5}}}}}}}}}),
       R"(failed to convert unstructured content into the cluster: cannot decode member "spec.topology.workers.machineDeployments[0].replicas": expected integer, got number)"},
      {Item({}, {{"labels", {{"a", 1}}}}),
       R"(failed to convert unstructured content into the cluster: cannot decode member "metadata.labels.a": expected string, got integer)"},
      {Item({}, {{"creationTimestamp", "yesterday"}}),
       R"(failed to convert unstructured content into the cluster: cannot decode member "metadata.creationTimestamp": "yesterday" is not an RFC 3339 date-time)"},
      {Item("not an object"),
       R"(failed to convert unstructured content into the cluster: cannot decode member "spec": expected object, got string)"},
      {json::array(),
       R"(failed to convert unstructured content into the cluster: cannot decode the item: expected object, got array)"},
  };
  for (const auto& c : cases) {
    Result<json> stored = BackupClusterAction::StoredCopy(c.item);
    ASSERT_FALSE(stored.has_value()) << c.item.dump();
    EXPECT_EQ(stored.error().Text(), c.want);
    EXPECT_TRUE(stored.error().HasStack());
  }
}

TEST(StoredCopyTest, NullsAndIntOrString) {
  const json item = Item({{"paused", nullptr},
                          {"topology", {{"class", "cc"}, {"version", "v1"},
                                        {"workers", {{"machineDeployments", {{{"class", "a"}, {"name", "b"},
                                            {"strategy", {{"rollingUpdate", {{"maxSurge", 2}}}}}}}}}}}}},
                         {{"annotations", nullptr}});
  Result<json> stored = BackupClusterAction::StoredCopy(item);
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  EXPECT_EQ((*stored)["spec"]["paused"], true);
  EXPECT_EQ((*stored)["spec"]["topology"]["workers"]["machineDeployments"][0]["strategy"]["rollingUpdate"]["maxSurge"], 2);
  // Size one shows two things: null annotations were replaced by a map, and a null paused was not
  // recorded as an earlier pause.
  EXPECT_EQ((*stored)["metadata"]["annotations"].size(), 1u);
}

// An instance of `schema` that sets every member it defines (one element
// per list, one entry per map), and the same instance with a member no
// schema defines added to every object.
struct Instance {
  json full, withUnknown;
};

// Recurses over the schema and builds both documents side by side. For an object with one integer
// property port, full is {port: 7} and withUnknown is {port: 7, notInTheSchema: {x: 1}}. The order
// of the checks matters: the two x-kubernetes markers are tested before type, and a schema that
// matches none of the earlier checks is treated as an object.
Instance Generate(const json& schema) {
  // A free-form node without properties gets the same nested value in both documents, since
  // pruning has nothing to remove there. If the schema also lists properties, this branch is
  // skipped and type decides.
  if (schema.value("x-kubernetes-preserve-unknown-fields", false) && !schema.contains("properties")) {
    const json any = {{"free", json::array({1, "two", {{"three", true}}})}};
    return {any, any};  // kept whole, unknown members included
  }
  if (schema.value("x-kubernetes-int-or-string", false)) return {"50%", "50%"};
  const std::string type = schema.value("type", "");
  if (type == "string") {
    // A date-time has to be a real timestamp, because decoding rejects other text, as the case
    // with "yesterday" shows.
    const json value = schema.value("format", "") == "date-time" ? json("2026-01-02T03:04:05Z") : json("text");
    return {value, value};
  }
  if (type == "integer") return {7, 7};
  if (type == "number") return {1.5, 1.5};
  if (type == "boolean") return {true, true};
  if (type == "array") {
    // A list without an items schema recurses on an empty schema and gets one empty object.
    const Instance element = Generate(schema.value("items", json::object()));
    return {json::array({element.full}), json::array({element.withUnknown})};
  }
  Instance out{json::object(), json::object()};
  if (const auto props = schema.find("properties"); props != schema.end()) {
    for (const auto& [name, sub] : props->items()) {
      Instance member = Generate(sub);
      out.full[name] = std::move(member.full);
      out.withUnknown[name] = std::move(member.withUnknown);
    }
    // The unknown member is added here and not in the map branch below, where any key would be a
    // legitimate entry.
    out.withUnknown["notInTheSchema"] = {{"x", 1}};
  } else if (const auto extra = schema.find("additionalProperties"); extra != schema.end() && extra->is_object()) {
    // Reached only when additionalProperties is itself a schema; given as a boolean it describes
    // no value, and the object stays empty.
    Instance value = Generate(*extra);
    out.full["key"] = std::move(value.full);
    out.withUnknown["key"] = std::move(value.withUnknown);
  }
  return out;
}

// A missing file leaves the text empty and json::parse throws, so the test fails instead of
// running with an empty schema.
json ReadSchema(const std::string& name) {
  std::ifstream in(cbp::paths::Source("src/plugin/backup/schemas/" + name));
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// Every member each version's schema defines survives in an item of that
// version, at any depth; members no schema defines vanish everywhere.
TEST(StoredCopyTest, EveryMemberOfTheItemsVersionIsKept) {
  struct Case {
    std::string apiVersion, schemaFile;
    // Lower bound on the generated members, so that a cut-down schema or a Generate that stops
    // early cannot pass by comparing two small documents.
    std::size_t minMembers;
  } cases[] = {
      {"cluster.x-k8s.io/v1beta1", "cluster_v1beta1.openapi.json", 213},
      {"cluster.x-k8s.io/v1beta2", "cluster_v1beta2.openapi.json", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.apiVersion);
    const json schema = ReadSchema(c.schemaFile);
    Instance instance = Generate(schema);
    // These members get the same values in both documents, replacing what was generated. The
    // apiVersion must be real, as the generated sample text would not select the schema under
    // test, and metadata thus takes no part in the unknown-member check.
    for (json* doc : {&instance.full, &instance.withUnknown}) {
      (*doc)["apiVersion"] = c.apiVersion;
      (*doc)["kind"] = "Cluster";
      (*doc)["metadata"] = {{"name", "c1"}, {"namespace", "ns1"}};
    }
    std::size_t members = 0;
    // Counts object members at any depth, through lists too: {a: {b: 1}, c: [{d: 2}]} gives 4. It
    // is a std::function because a lambda held by auto could not name itself to recurse.
    std::function<void(const json&)> count = [&](const json& v) {
      if (v.is_object()) for (const auto& [k, m] : v.items()) { ++members; count(m); }
      if (v.is_array()) for (const auto& m : v) count(m);
    };
    count(instance.full);
    EXPECT_GE(members, c.minMembers);
    Result<json> pruned = PruneToClusterSchema(instance.withUnknown);
    ASSERT_TRUE(pruned.has_value()) << pruned.error().Text();
    // On failure the diff runs from expected to actual: a remove entry is a defined member that
    // got lost, an add entry an unknown one that survived.
    EXPECT_EQ(*pruned, instance.full) << json::diff(instance.full, *pruned).dump(1);
  }
}

// Each version is pruned by its own schema: what only the other one
// defines vanishes, and a wrong type fails.
TEST(StoredCopyTest, EachVersionByItsOwnSchema) {
  // The spec mixes members of both versions: class, classNamespace and the reference's apiVersion
  // are kept by v1beta1, classRef and apiGroup by v1beta2. Taints and availabilityGates are kept
  // by both, so pruning too much would show as well.
  const json spec = json::parse(R"({
    "topology": {"class": "cc1", "classNamespace": "shared", "classRef": {"name": "cc1", "namespace": "shared"},
                 "version": "v1.32.0", "controlPlane": {"taints": [{"key": "k", "effect": "NoSchedule"}]}},
    "controlPlaneRef": {"apiVersion": "controlplane.cluster.x-k8s.io/v1beta1", "apiGroup": "controlplane.cluster.x-k8s.io",
                        "kind": "KubeadmControlPlane", "name": "c1-cp"},
    "availabilityGates": [{"conditionType": "Ready", "polarity": "Negative"}]
  })");
  struct Case {
    std::string apiVersion;
    json wantTopology, wantControlPlaneRef;
  } cases[] = {
      {"cluster.x-k8s.io/v1beta1",
       json::parse(R"({"class": "cc1", "classNamespace": "shared", "version": "v1.32.0",
                       "controlPlane": {"taints": [{"key": "k", "effect": "NoSchedule"}]}})"),
       json::parse(R"({"apiVersion": "controlplane.cluster.x-k8s.io/v1beta1", "kind": "KubeadmControlPlane", "name": "c1-cp"})")},
      {"cluster.x-k8s.io/v1beta2",
       json::parse(R"({"classRef": {"name": "cc1", "namespace": "shared"}, "version": "v1.32.0",
                       "controlPlane": {"taints": [{"key": "k", "effect": "NoSchedule"}]}})"),
       json::parse(R"({"apiGroup": "controlplane.cluster.x-k8s.io", "kind": "KubeadmControlPlane", "name": "c1-cp"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.apiVersion);
    json item = Item(spec);
    item["apiVersion"] = c.apiVersion;
    Result<json> stored = BackupClusterAction::StoredCopy(item);
    ASSERT_TRUE(stored.has_value()) << stored.error().Text();
    EXPECT_EQ((*stored)["apiVersion"], c.apiVersion);
    EXPECT_EQ((*stored)["spec"]["topology"], c.wantTopology);
    EXPECT_EQ((*stored)["spec"]["controlPlaneRef"], c.wantControlPlaneRef);
    EXPECT_EQ((*stored)["spec"]["availabilityGates"][0]["polarity"], "Negative");
    EXPECT_EQ((*stored)["spec"]["paused"], true);
  }

  // Of the two versions just v1beta2 defines classRef, so the item must carry that version for the
  // wrong type to be noticed.
  json wrong = Item({{"topology", {{"classRef", "cc1"}}}});
  wrong["apiVersion"] = "cluster.x-k8s.io/v1beta2";
  Result<json> stored = BackupClusterAction::StoredCopy(wrong);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().Text(),
            R"(failed to convert unstructured content into the cluster: cannot decode member "spec.topology.classRef": expected object, got string)");
}

// A version no schema is held for is stored whole (a backup must not drop
// members), paused and annotated; what the copy is built from is still
// type-checked.
TEST(StoredCopyTest, OtherVersionsAreKeptWhole) {
  for (const std::string version : {"cluster.x-k8s.io/v1beta3", "cluster.x-k8s.io/v1alpha4", "example.test/v1"}) {
    SCOPED_TRACE(version);
    json item = Item({{"futureMember", {{"deep", {1, 2}}}}, {"paused", false}}, {{"annotations", {{"a", "1"}}}});
    item["apiVersion"] = version;
    item["status"] = {{"anything", nullptr}};
    bool keptWhole = false;
    Result<json> stored = BackupClusterAction::StoredCopy(item, &keptWhole);
    ASSERT_TRUE(stored.has_value()) << stored.error().Text();
    EXPECT_TRUE(keptWhole);
    // Built from the input with just the two changes StoredCopy makes, so losing futureMember or
    // the null in status would fail.
    json want = item;
    want["spec"]["paused"] = true;
    want["metadata"]["annotations"][kAnnotation] = "true";
    EXPECT_EQ(*stored, want);
  }
  struct Bad {
    json item;
    std::string want;
  } bad[] = {
      {Item("not an object"),
       R"(failed to convert unstructured content into the cluster: cannot decode member "spec": expected object, got string)"},
      {Item({}, {{"labels", {{"a", 1}}}}),
       R"(failed to convert unstructured content into the cluster: cannot decode member "metadata.labels.a": expected string, got integer)"},
      {Item({}, {{"uid", 5}}),
       R"(failed to convert unstructured content into the cluster: cannot decode member "metadata.uid": expected string, got integer)"},
  };
  for (auto& c : bad) {
    // Item sets v1beta1, which has a schema; without this override the case would test the schema
    // path instead.
    c.item["apiVersion"] = "cluster.x-k8s.io/v1beta3";
    Result<json> stored = BackupClusterAction::StoredCopy(c.item);
    ASSERT_FALSE(stored.has_value()) << c.item.dump();
    EXPECT_EQ(stored.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace cbp::backup
