/*
 * Checks how a Cluster object is turned into the copy that goes into a backup.
 * PruneToClusterSchema is tested on its own for dropping members the schema does not define, and
 * StoredCopy for type errors, the forced pause and the annotation. Both return a Result, so each
 * test asserts success or failure before it reads the value or the error. Inputs come from Item,
 * which builds a minimal v1beta1 Cluster, or from literal JSON where the whole document matters.
 */
#include "plugin/action/cluster_schema.h"

#include <gtest/gtest.h>

#include "plugin/action/backup_cluster_action.h"

namespace cbp::action {
namespace {

using nlohmann::json;

const char* kAnnotation = "backup.quarrow.io/must-include-additional-items";

// Both arguments are taken by value so that the name and namespace can be written into metadata,
// over any the caller gave. A caller's literal {} arrives as JSON null, not as an empty object:
// metadata turns into an object at the first assignment, while a null spec is passed on as null.
json Item(json spec = json::object(), json metadata = json::object()) {
  metadata["name"] = "c1";
  metadata["namespace"] = "ns1";
  return json{{"apiVersion", "cluster.x-k8s.io/v1beta1"},
              {"kind", "Cluster"},
              {"metadata", metadata},
              {"spec", spec}};
}

// StoredCopy must pause the copy whatever the input says, and merge its annotation into those
// present: {a: 1, b: 2} comes out with three entries, while a value of false under the same key is
// overwritten with true.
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
      {"already paused", Item({{"paused", true}}), json{{kAnnotation, "true"}}},
      {"paused false", Item({{"paused", false}}), json{{kAnnotation, "true"}}},
  };
  for (const auto& c : cases) {
    Result<json> stored = BackupClusterAction::StoredCopy(c.item);
    ASSERT_TRUE(stored.has_value()) << c.name << ": " << stored.error().Text();
    EXPECT_EQ((*stored)["spec"]["paused"], true) << c.name;
    // The whole map is compared, so an annotation that was lost or added by mistake fails the
    // case.
    EXPECT_EQ((*stored)["metadata"]["annotations"], c.wantAnnotations) << c.name;
    EXPECT_EQ((*stored)["metadata"]["name"], "c1");
  }
}

// Unknown members are planted at several depths, from extraTop down to the member other in a list
// element, and must vanish. The contents of fieldsV1 and of a variable's value are free-form and
// must survive, down to the null in x.
TEST(StoredCopyTest, PrunesToTheSchema) {
  const json item = json::parse(R"({
    "apiVersion": "cluster.x-k8s.io/v1beta2", "kind": "Cluster", "extraTop": 1,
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
  // The prune step is called directly, so the expected document has neither spec.paused nor the
  // annotation.
  Result<json> stored = PruneToClusterSchema(item);
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  const json want = json::parse(R"({
    "apiVersion": "cluster.x-k8s.io/v1beta2", "kind": "Cluster",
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

// A wrong type fails the conversion as a whole instead of being dropped or coerced: the string
// "6443" is not accepted for an integer, nor is 1.5. List elements appear in the path by index, as
// in machineDeployments[0], and an item that is no object at all gets a message without a path.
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
  // maxSurge is an integer here and the string 25% in the pruning test; both forms must come
  // through unchanged.
  EXPECT_EQ((*stored)["spec"]["topology"]["workers"]["machineDeployments"][0]["strategy"]["rollingUpdate"]["maxSurge"], 2);
  // Null annotations become a fresh map that holds just the added entry.
  EXPECT_EQ((*stored)["metadata"]["annotations"].size(), 1u);
}

}  // namespace
}  // namespace cbp::action
