// The preview against the fake API server loaded with the sample cluster.
#include "preview.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "plugin/backup/backup_cluster_action.h"
#include "support/captured_fd.h"
#include "support/sample_cluster.h"
#include "util/format.h"
#include "util/version.h"

namespace cbp::preview {
namespace {

using cbp::testing::SampleCluster;
using nlohmann::json;

// Gives each test its own running sample cluster and a kubeconfig pointing at it, then calls
// RunPreview in-process with string streams in place of the terminal.
class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = SampleCluster::Start();
    // A fatal assertion here keeps the next lines from dereferencing a null `env_`, and gtest then
    // skips the test body.
    ASSERT_NE(env_, nullptr);
    kubeconfig_ = ::testing::TempDir() + "/preview-kubeconfig.yaml";
    // "ns1" becomes the context's namespace, which is why most tests can leave out --namespace.
    ASSERT_TRUE(env_->server->WriteKubeconfig(kubeconfig_, "ns1").has_value());
  }
  // Empties both streams first, so they hold the output of the latest call only. Progress is off,
  // which keeps terminal control sequences out of the exact comparisons of standard error.
  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return RunPreview(args, out_, err_, false);
  }
  std::unique_ptr<SampleCluster> env_;
  std::string kubeconfig_;
  std::ostringstream out_, err_;
};

using Id = std::tuple<std::string, std::string, std::string, std::string>;

// The preview and the plugin return the same list, in the same order, for
// every sample cluster and both approaches.
TEST_F(PreviewTest, SameListAsThePlugin) {
  cbp::testing::CapturedFd quiet(2);
  // One plugin instance serves all nine combinations of backup namespace and cluster, while each
  // Run builds a new client from the kubeconfig.
  backup::BackupClusterAction plugin(NewPluginLogger(), env_->config);
  for (const std::string backupNamespace : {"quarrow", "quarrow-everything", "quarrow-capq"}) {
    for (const std::string cluster : {"c1", "c2", "c3"}) {
      SCOPED_TRACE(cluster + " from " + backupNamespace);
      ASSERT_EQ(Run({"--kubeconfig", kubeconfig_, "--cluster", cluster, "--backup-namespace",
                     backupNamespace, "--output", "json"}),
                kExitOk)
          << err_.str();
      const json report = json::parse(out_.str());
      std::vector<Id> previewed;
      for (const auto& item : report["items"]) {
        previewed.emplace_back(item["group"], item["resource"], item["namespace"], item["name"]);
        // Only presence is checked here; exact texts are compared in
        // ReasonsOfObjectsTiedWithoutOwners.
        EXPECT_FALSE(item["reason"].get<std::string>().empty());
      }
      // Uses the same Cluster and backup namespace as the preview run above, so both sides start
      // from the same plugin configuration.
      auto executed = plugin.Execute(env_->Cluster("ns1", cluster),
                                     cbp::testing::Backup(backupNamespace));
      ASSERT_TRUE(executed.has_value()) << executed.error().Text();
      std::vector<Id> returned;
      for (const auto& id : executed->AdditionalItems) {
        returned.emplace_back(id.Group, id.Resource, id.Namespace, id.Name);
      }
      // Comparing the vectors checks length and order as well as the four identifier fields.
      EXPECT_EQ(previewed, returned);
      // Of the three backup namespaces, only "quarrow-everything" selects the other approach.
      EXPECT_EQ(report["approach"], backupNamespace == "quarrow-everything" ? "backup-everything"
                                                                            : "selective-backup");
    }
  }
}

// Ties the table and the graph of c3 to each other. The 16 objects appear in the table's heading
// and again in the node count, so a change to c3 in the sample data affects both.
TEST_F(PreviewTest, TableAndDot) {
  ASSERT_EQ(Run({"--kubeconfig", kubeconfig_, "--cluster", "c3"}), kExitOk) << err_.str();
  const std::string table = out_.str();
  EXPECT_TRUE(table.starts_with("Cluster ns1/c3: 16 objects to back up with it (approach selective-backup)\n"))
      << table;
  EXPECT_NE(table.find("RESOURCE"), std::string::npos);
  EXPECT_NE(table.find("qelvarclusters.infrastructure.cluster.x-k8s.io"), std::string::npos);
  EXPECT_NE(table.find("runtime-extension component"), std::string::npos);
  // Compares the whole stream, so it also shows that no log lines get through without --verbose.
  EXPECT_EQ(err_.str(), "cluster-backup-preview: 1 warning for Cluster ns1/c3 (see the report)\n");

  // Also covers the "--output=dot" spelling and an explicit --namespace; the run above used
  // separate arguments and the context's namespace.
  ASSERT_EQ(Run({"--kubeconfig", kubeconfig_, "--namespace", "ns1", "--cluster", "c3", "--output=dot"}),
            kExitOk);
  const std::string dot = out_.str();
  EXPECT_TRUE(dot.starts_with("digraph \"backup of ns1/c3\" {\n")) << dot;
  // The doubled backslash stands for a literal \n in the DOT text, the escape that PrintDot writes
  // for a line break.
  EXPECT_NE(dot.find("\"uid-c3\" [label=\"Cluster\\nns1/c3\", style=bold];"), std::string::npos) << dot;
  EXPECT_NE(dot.find("\"uid-c3\" -> "), std::string::npos);
  EXPECT_TRUE(dot.ends_with("}\n"));
  // Every object has an edge into it: from an owner, else from the Cluster
  // with its reason.
  std::set<std::string> nodes, reached;
  // `node` needs "[label=" right after the identifier, so neither edges nor the warnings note,
  // whose attributes start with "shape", count as objects. `edge` captures the target of an arrow,
  // not its source.
  const std::regex node(R"re(^  "([^"]+)" \[label=)re"), edge(R"re(^  "[^"]+" -> "([^"]+)")re");
  std::istringstream lines(dot);
  // Reading by line works because line breaks inside labels are escaped, leaving each node or edge
  // on a line of its own.
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, node)) nodes.insert(m[1]);
    if (std::regex_search(line, m, edge)) reached.insert(m[1]);
  }
  // The Cluster is the root and needs no incoming edge, so it is taken out before the count and
  // the check.
  nodes.erase("uid-c3");
  EXPECT_EQ(nodes.size(), 16u);
  for (const auto& uid : nodes) EXPECT_TRUE(reached.contains(uid)) << uid;
  // The dashed style shows the fallback edge, used for an object with no owner in the graph.
  EXPECT_NE(dot.find("\"uid-c3\" -> \"uid-c3-crsb\" [style=dashed, label=\"ClusterResourceSetBinding of the cluster"),
            std::string::npos)
      << dot;
}

// Objects that only a name, a binding or a force-move label ties to the
// cluster say so.
TEST_F(PreviewTest, ReasonsOfObjectsTiedWithoutOwners) {
  // `resource` and `name` together pick the item from the report; `reason` must match in full.
  struct Case {
    std::string cluster, resource, name, reason;
  } cases[] = {
      {"c2", "secrets", "c2-ca", "tied by name as the cluster's CA Secret"},
      {"c2", "secrets", "c2-etcd", "tied by name as the cluster's etcd CA Secret"},
      {"c2", "clusterresourcesets", "shared-addons", "applied to the cluster by ClusterResourceSet shared-addons"},
      {"c2", "secrets", "shared-addons-config", "applied to the cluster by ClusterResourceSet shared-addons"},
      {"c3", "clusterresourcesetbindings", "c3-addons", "ClusterResourceSetBinding of the cluster or its dependent"},
      {"c3", "configmaps", "c3-monitoring-manifests", "applied to the cluster by ClusterResourceSet c3-monitoring"},
      {"c1", "secrets", "provider-bootstrap-token", "marked to move with the namespace's clusters"},
      {"c1", "secrets", "provider-settings-key", "marked to move with the namespace's clusters"},
  };
  cbp::testing::CapturedFd quiet(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cluster + ": " + c.name);
    ASSERT_EQ(Run({"--kubeconfig", kubeconfig_, "--cluster", c.cluster, "--output", "json"}), kExitOk)
        << err_.str();
    // Survives the loop when nothing matches, so a failure tells a missing object apart from one
    // with the wrong reason.
    std::string reason = "(not in the list)";
    const json report = json::parse(out_.str());
    for (const auto& item : report["items"]) {
      if (item["resource"] == c.resource && item["name"] == c.name) reason = item["reason"];
    }
    EXPECT_EQ(reason, c.reason);
  }
}

// What the collection logs as warnings for a Cluster reaches every output
// form, in the order logged; --strict turns them into exit status 3.
TEST_F(PreviewTest, WarningsInEveryForm) {
  // One expected warning. There is no namespace field because all the expected ones are in ns1,
  // which the comparisons below write out.
  struct Warned {
    std::string kind, name, reason, detail;
  };
  // The clusters cover one warning, two warnings and none, hence the singular, the plural and the
  // silent form of the closing line.
  struct Case {
    std::string cluster;
    std::vector<Warned> want;
  } cases[] = {
      {"c3",
       {{"ClusterClass", "missing-class", std::string(backup::warning::kClassNotFound),
         "named by the Cluster's topology"}}},
      {"c2",
       {{"ConfigMap", "shared-addons-gone", std::string(backup::warning::kSetResourceNotFound),
         "applied by ClusterResourceSet shared-addons"},
        {"ClusterResourceSet", "gone-set", std::string(backup::warning::kBoundSetNotFound),
         "named by ClusterResourceSetBinding c2"}}},
      {"c1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cluster);
    const std::vector<std::string> base = {"--kubeconfig", kubeconfig_, "--cluster", c.cluster};
    // For c2 this reads "2 warnings", for c3 "1 warning"; for c1 standard error must stay empty.
    const std::string countLine =
        c.want.empty() ? ""
                       : Sprintf("cluster-backup-preview: %d %s for Cluster ns1/%s (see the report)\n",
                                 c.want.size(), c.want.size() == 1 ? "warning" : "warnings", c.cluster);

    ASSERT_EQ(Run(base), kExitOk) << err_.str();
    const std::string table = out_.str();
    EXPECT_EQ(err_.str(), countLine);
    std::string section;
    if (!c.want.empty()) {
      // Rebuilds the section as the table prints it, for example "  ClusterResourceSet
      // ns1/gone-set: ", then the reason and the detail in parentheses.
      section = "\nWarnings:\n";
      for (const auto& w : c.want) {
        section += "  " + w.kind + " ns1/" + w.name + ": " + w.reason + " (" + w.detail + ")\n";
      }
    }
    if (c.want.empty()) {
      EXPECT_EQ(table.find("Warnings"), std::string::npos) << table;
    } else {
      // Matching the end of the output checks the order of the warnings and that nothing follows
      // them.
      EXPECT_TRUE(table.ends_with(section)) << table;  // after the objects
    }

    // This local hides the `json` alias for the rest of the loop body, so the type is spelled
    // nlohmann::json below.
    std::vector<std::string> json = base;
    json.insert(json.end(), {"--output", "json"});
    ASSERT_EQ(Run(json), kExitOk) << err_.str();
    const nlohmann::json report = nlohmann::json::parse(out_.str());
    ASSERT_TRUE(report["warnings"].is_array());
    // Fatal, because the loop below indexes the array by the expected count.
    ASSERT_EQ(report["warnings"].size(), c.want.size()) << report["warnings"].dump();
    for (std::size_t k = 0; k < c.want.size(); ++k) {
      const auto& got = report["warnings"][k];
      EXPECT_EQ(got["reason"], c.want[k].reason);
      // Compares the object as a whole, so an extra or missing key fails too.
      EXPECT_EQ(got["object"], (nlohmann::json{{"kind", c.want[k].kind}, {"namespace", "ns1"},
                                               {"name", c.want[k].name}}));
      EXPECT_EQ(got["detail"], c.want[k].detail);
    }

    std::vector<std::string> dot = base;
    dot.insert(dot.end(), {"--output", "dot"});
    ASSERT_EQ(Run(dot), kExitOk) << err_.str();
    const std::string graph = out_.str();
    const bool noted = graph.find("\"uid-" + c.cluster + "\" -> \"warnings\"") != std::string::npos;
    // The edge to the note must exist exactly when warnings are expected, so c1 must have none.
    EXPECT_EQ(noted, !c.want.empty()) << graph;
    for (const auto& w : c.want) {
      // The leading \n shows that each warning starts its own line in the note. The detail is not
      // compared here.
      EXPECT_NE(graph.find("\\n" + w.kind + " ns1/" + w.name + ": " + w.reason), std::string::npos) << graph;
    }

    std::vector<std::string> strict = base;
    strict.push_back("--strict");
    EXPECT_EQ(Run(strict), c.want.empty() ? kExitOk : kExitWarnings);
    // The report must be the same with and without --strict; only the status differs.
    EXPECT_EQ(out_.str(), table);
  }
}

// Covers statuses 1 and 2 through failures at different stages: flags, client configuration,
// fetching the Cluster and the collection itself.
TEST_F(PreviewTest, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // start of standard error
  } cases[] = {
      {{"--kubeconfig", kubeconfig_, "--cluster", "missing"}, kExitCollectionError,
       "failed to get cluster ns1/missing: clusters.cluster.x-k8s.io \"missing\" not found"},
      {{"--kubeconfig", kubeconfig_, "--namespace", "ns4", "--cluster", "c5"}, kExitCollectionError,
       "failed to get the additional resources for cluster ns4/c5: failed to add IP pools dependents: "
       "unknown pool kind: IPPool\n"},
      {{"--kubeconfig", kubeconfig_}, kExitUsage, "cluster-backup-preview: --cluster is required\n"},
      {{"--cluster", "c1", "--output", "yaml"}, kExitUsage,
       "cluster-backup-preview: --output must be table, json or dot, not \"yaml\"\n"},
      {{"--cluster"}, kExitUsage, "cluster-backup-preview: flag \"--cluster\" needs a value\n"},
      {{"stray"}, kExitUsage, "cluster-backup-preview: unexpected argument \"stray\"\n"},
      {{"--kubeconfig", "/nonexistent/kubeconfig", "--cluster", "c1"}, kExitCollectionError,
       "failed to get the Kubernete client config: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.args), c.status) << err_.str();
    // Only the start is compared, since flag errors are followed by the usage text and the
    // kubeconfig error by its cause.
    EXPECT_TRUE(err_.str().starts_with(c.err)) << err_.str();
  }
  // Needs no --cluster or kubeconfig, and the text must arrive on the report stream rather than as
  // an error.
  EXPECT_EQ(Run({"--help"}), kExitOk);
  EXPECT_TRUE(out_.str().starts_with("Usage: cluster-backup-preview"));
  EXPECT_EQ(Run({"--version"}), kExitOk);
  EXPECT_EQ(out_.str(), "cluster-backup-preview " + std::string(Version()) + "\n");
}

}  // namespace
}  // namespace cbp::preview
