// The real plugin binary, launched by the test host exactly as the backup
// server launches it, against the fake API server with the sample cluster.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>

#include "fixtures/sample_cluster_expected.h"
#include "support/health_and_reflection.h"
#include "support/sample_cluster.h"
#include "test_host/plugin_process.h"
#include "test_host/status_details.h"
#include "support/build_paths.h"
#include "util/version.h"

namespace cbp::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testhost::LaunchOptions;
using testhost::PluginProcess;

// The three actions of the plugin are listed under this one name, and the calls below pass it to
// choose the action; an unregistered name such as "quarrow.io/none" gets a "was not found" error.
const std::string kName = "quarrow.io/cluster-backup-plugin";
// Large enough that the reply passes 262144 bytes: the 37-character name prefix and up to four
// digits come to 244890 bytes over 6000 names, and "configmaps" adds 60000 more. Lowering it may
// stop the test from crossing the window.
constexpr int kLargeNamespaceConfigMaps = 6000;

// Serializes the sample backup record, since Execute and GetRelatedItems take JSON text. The
// namespace matters to the result: for the same c1, "quarrow" yields the selective list and
// "quarrow-everything" the whole of ns1.
std::string Backup(const std::string& ns) {
  return cbp::testing::Backup(ns).dump();
}

// A namespace whose backup-everything reply is larger than one stream
// window of the multiplexed connection: one Cluster and many ConfigMaps.
std::string LargeNamespaceFile() {
  const std::string path = ::testing::TempDir() + "/e2e-large-namespace.yaml";
  std::ofstream out(path);
  // The ConfigMaps written below have no owner references to this Cluster. They share just its
  // namespace, which is why the test asks for them with the backup-everything record.
  out << "apiVersion: cluster.x-k8s.io/v1beta1\nkind: Cluster\nmetadata: {name: big, namespace: big, uid: uid-big}\n";
  for (int k = 0; k < kLargeNamespaceConfigMaps; ++k) {
    // The "---" starts a new YAML document for each object. The index makes names and UIDs
    // distinct, from 0 to 5999.
    out << "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: a-config-map-with-a-rather-long-name-" << k
        << ", namespace: big, uid: uid-big-" << k << "}\n";
  }
  // The stream is closed, and so flushed, when it goes out of scope here, before the caller hands
  // the path to a server.
  return path;
}

// The plugin under test: the one built beside this test, or another build
// of it (the statically linked release) named by CBP_PLUGIN_BINARY.
std::string PluginBinary() {
  const char* other = std::getenv("CBP_PLUGIN_BINARY");
  // A variable that is set but empty counts as unset, so clearing it in a script falls back to the
  // local build.
  return other != nullptr && *other != '\0' ? other : cbp::paths::Executable("cluster-backup-plugin");
}

// Each test gets a fresh fixture and so its own API server, but the kubeconfig path and the socket
// directory are the same for all of them. A socket left by one test would therefore fail the
// emptiness checks of a later one.
class PluginE2ETest : public ::testing::Test {
 protected:
  // A fatal failure in here makes GoogleTest skip the test body, so the tests use env_ without
  // checking it again.
  void SetUp() override {
    env_ = cbp::testing::SampleCluster::Start();
    ASSERT_NE(env_, nullptr);
    kubeconfig_ = ::testing::TempDir() + "/e2e-kubeconfig.yaml";
    ASSERT_TRUE(env_->server->WriteKubeconfig(kubeconfig_).has_value());
    socketDir_ = ::testing::TempDir() + "/e2e-sockets";
    fs::create_directories(socketDir_);
  }
  // Returns a fresh copy, so a test can change fields without affecting the next launch. Assigning
  // env again replaces the whole list, including the KUBECONFIG entry set here.
  LaunchOptions Options() {
    LaunchOptions o;
    o.pluginPath = PluginBinary();
    o.socketDir = socketDir_;
    o.env = {{"KUBECONFIG", kubeconfig_}};
    return o;
  }
  // Records a failure and returns null when the launch fails. ASSERT macros need a function
  // returning void, hence EXPECT here; callers must check for null with their own ASSERT before
  // using the result.
  std::unique_ptr<PluginProcess> Launch(LaunchOptions o) {
    auto plugin = PluginProcess::Launch(std::move(o));
    EXPECT_TRUE(plugin.has_value()) << plugin.error().Text();
    return plugin ? std::move(*plugin) : nullptr;
  }
  // The plugin processes are locals of the test bodies, so they are gone before this server is
  // destroyed with the fixture.
  std::unique_ptr<cbp::testing::SampleCluster> env_;
  std::string kubeconfig_, socketDir_;
};

TEST_F(PluginE2ETest, RefusesToRunWithoutTheCookie) {
  const std::string refusal =
      "This binary is a plugin. These are not meant to be executed directly.\n"
      "Please execute the program that consumes these plugins, which will\n"
      "load any plugins automatically\n";
  // One run with no cookie set and two with values that must not be accepted. Each must end with
  // the same text and status.
  for (const std::optional<std::string>& cookie :
       {std::optional<std::string>(), std::optional<std::string>("HELLO"), std::optional<std::string>("hello!")}) {
    LaunchOptions o = Options();
    o.cookie = cookie;
    const auto exited = PluginProcess::RunToExit(o, 10000);
    EXPECT_EQ(exited.exitStatus, 1);
    EXPECT_EQ(exited.stderrText, refusal);
    // The handshake is read from standard output, so a refusal must leave that stream empty and
    // explain itself on standard error alone.
    EXPECT_EQ(exited.stdoutText, "");
  }
  // The refusal must leave no socket file behind in any of the three runs.
  EXPECT_TRUE(fs::is_empty(socketDir_));
}

// Launches the plugin once per row, compares the parsed handshake line with the row, then proves
// that the announced address really serves and is cleaned up on exit.
TEST_F(PluginE2ETest, HandshakeVariants) {
  struct Case {
    std::string name;
    // An empty optional leaves the option unset, which is a different case from passing a value
    // such as "false".
    std::optional<std::string> versions, multiplex;
    bool tls;
    std::string wantStderr;  // a fragment of standard error, if any
    // Expected value of the handshake's multiplexed flag. It is true just for the row that passes
    // a multiplex value, even though that value is "false".
    bool wantSeventh;
  } cases[] = {
      {"host offers 1", "1", std::nullopt, true, "", false},
      {"a bad piece", "2,x", std::nullopt, false, "server sent invalid plugin version \"x\"\n{\"@level\":",
       false},
      {"no number at all", "abc", std::nullopt, true,
       "server sent invalid plugin version \"abc\"\n{\"@level\":", false},
      {"multiplex false", std::nullopt, "false", false, "", true},
  };
  for (const auto& c : cases) {
    LaunchOptions o = Options();
    o.protocolVersions = c.versions;
    o.multiplex = c.multiplex;
    o.mutualTls = c.tls;
    auto plugin = Launch(o);
    ASSERT_NE(plugin, nullptr) << c.name;
    const auto& line = plugin->GetHandshake();
    EXPECT_EQ(line.coreVersion, 1) << c.name;
    // The plugin answers 2 whatever the host offers: the rows offer "1", "2,x", "abc" and nothing,
    // and a bad piece only adds a message on standard error.
    EXPECT_EQ(line.appVersion, 2) << c.name;
    EXPECT_EQ(line.network, "unix");
    EXPECT_EQ(fs::path(line.address).parent_path(), fs::path(socketDir_));
    EXPECT_TRUE(fs::path(line.address).filename().string().starts_with("plugin"));
    // A server certificate must be present with mutual TLS and absent without it.
    EXPECT_EQ(line.serverCertB64.empty(), !c.tls) << c.name;
    EXPECT_EQ(line.multiplexed, c.wantSeventh) << c.name;
    if (!c.wantStderr.empty()) {
      // Standard error arrives separately from the handshake, so the text is waited for. The
      // fragments that run over a line break also check that a JSON log line follows the plain
      // message directly.
      EXPECT_TRUE(plugin->WaitForStderr(c.wantStderr, 2000)) << c.name << ": " << plugin->StderrText();
    }
    EXPECT_TRUE(plugin->HealthCheck("").has_value()) << c.name;
    EXPECT_TRUE(plugin->Shutdown().ok());
    EXPECT_EQ(plugin->Wait(10000), 0) << c.name;
    EXPECT_FALSE(fs::exists(line.address)) << c.name;
  }
}

// Every call of a session, with or without mutual TLS, carried over one
// multiplexed socket connection.
TEST_F(PluginE2ETest, MultiplexedSessions) {
  // A second server holding the generated file. The plugin in this test is pointed at it through
  // its own kubeconfig, so the fixture's server and file stay untouched.
  auto large = cbp::testing::SampleCluster::Start({LargeNamespaceFile()});
  ASSERT_NE(large, nullptr);
  const std::string largeKubeconfig = ::testing::TempDir() + "/e2e-large-kubeconfig.yaml";
  ASSERT_TRUE(large->server->WriteKubeconfig(largeKubeconfig).has_value());
  for (const bool tls : {false, true}) {
    LaunchOptions o = Options();
    o.env = {{"KUBECONFIG", largeKubeconfig}};
    o.multiplex = "true";
    o.mutualTls = tls;
    auto plugin = Launch(o);
    ASSERT_NE(plugin, nullptr) << "tls " << tls;
    EXPECT_TRUE(plugin->GetHandshake().multiplexed);
    auto listed = plugin->ListPlugins();
    ASSERT_TRUE(listed.has_value()) << listed.error().error_message();
    EXPECT_EQ(listed->plugins(0).name(), kName);
    // Several gRPC connections at once over the one socket connection.
    std::vector<std::shared_ptr<grpc::Channel>> channels;
    // Keeping the channels in the vector holds all three open together, so the calls below share
    // the connection instead of following one another on it.
    for (int k = 0; k < 3; ++k) channels.push_back(plugin->Channel());
    for (auto& channel : channels) {
      testhost::PluginClient client(channel);
      // A stream that stalls then shows up as a failed call, not as a test that hangs.
      client.SetCallTimeout(std::chrono::seconds(10));
      EXPECT_TRUE(client.HealthCheck("").has_value());
    }
    // A reply larger than one stream window (262144 bytes) arrives intact.
    auto reply = plugin->Execute(kName, large->Cluster("big", "big").dump(), Backup("quarrow-everything"));
    ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
    EXPECT_GT(reply->ByteSizeLong(), 262144u);
    // A set drops repeats, so a size of 6000 means 6000 different names; a duplicate cannot make
    // up for a lost one. Other items in the reply are filtered out first.
    std::set<std::string> names;
    for (const auto& id : reply->additionalitems()) {
      if (id.namespace_() == "big" && id.resource() == "configmaps") names.insert(id.name());
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kLargeNamespaceConfigMaps));
    // Indexes start at 0, so the last name ends in 5999.
    EXPECT_TRUE(names.contains("a-config-map-with-a-rather-long-name-" + std::to_string(kLargeNamespaceConfigMaps - 1)));
    for (const char* line : {"accepting initial connection", "initial server connection accepted",
                             "sending conn to default listener"}) {
      EXPECT_TRUE(plugin->WaitForStderr(line, 2000)) << line;
    }
    const std::string address = plugin->GetHandshake().address;
    EXPECT_TRUE(plugin->Shutdown().ok());
    EXPECT_EQ(plugin->Wait(10000), 0);
    EXPECT_FALSE(fs::exists(address));
  }
}

TEST_F(PluginE2ETest, HostClosingTheMultiplexedConnectionEndsThePlugin) {
  LaunchOptions o = Options();
  o.multiplex = "true";
  auto plugin = Launch(o);
  ASSERT_NE(plugin, nullptr);
  // This call makes sure the multiplexed connection exists before it is closed. Without it the
  // test would be closer to the one below, where no connection is made.
  ASSERT_TRUE(plugin->ListPlugins().has_value());
  const std::string address = plugin->GetHandshake().address;
  plugin->CloseConnections();
  // No shutdown call or signal is sent: losing the connection must be enough to end the plugin,
  // with status 0.
  EXPECT_EQ(plugin->Wait(10000), 0);
  EXPECT_NE(plugin->StderrText().find("\"@message\":\"grpc server\""), std::string::npos);
  EXPECT_FALSE(fs::exists(address));
}

TEST_F(PluginE2ETest, MultiplexedConnectionNeverMadeEndsServing) {
  LaunchOptions o = Options();
  o.multiplex = "1";
  o.handshakeTimeoutMs = 10000;
  // The host never connects: serving ends after the establishment limit.
  const auto exited = PluginProcess::RunToExit(o, 20000);
  EXPECT_FALSE(exited.timedOut);
  // Running out of time ends serving normally, so the status is 0 and the reason is found only on
  // standard error.
  EXPECT_EQ(exited.exitStatus, 0);
  EXPECT_NE(exited.stderrText.find("timed out waiting for connection to be established"), std::string::npos)
      << exited.stderrText;
  EXPECT_NE(exited.stderrText.find("\"@message\":\"grpc server\""), std::string::npos);
  // Names each leftover file, which the emptiness check below could not do.
  for (const auto& e : fs::directory_iterator(socketDir_)) ADD_FAILURE() << "left: " << e.path();
  EXPECT_TRUE(fs::is_empty(socketDir_));
}

TEST_F(PluginE2ETest, UnknownSocketGroupIsAnInitError) {
  LaunchOptions o = Options();
  o.socketGroup = "no-such-group-here";
  const auto exited = PluginProcess::RunToExit(o, 10000);
  // The exit status is 0 even though initialization failed, so a host has to go by the missing
  // handshake and the logged error.
  EXPECT_EQ(exited.exitStatus, 0);
  EXPECT_EQ(exited.stdoutText, "");
  EXPECT_NE(exited.stderrText.find("plugin init error"), std::string::npos) << exited.stderrText;
  // The message sits inside a JSON log string, so the quotes around the group name appear there as
  // backslash and quote; the search text has to contain the backslashes too.
  EXPECT_NE(exited.stderrText.find("failed to find gid from \\\"no-such-group-here\\\""), std::string::npos)
      << exited.stderrText;
}

using Id = std::tuple<std::string, std::string, std::string, std::string>;

TEST_F(PluginE2ETest, BacksUpTheSampleClusters) {
  auto plugin = Launch(Options());
  ASSERT_NE(plugin, nullptr);

  auto listed = plugin->ListPlugins();
  ASSERT_TRUE(listed.has_value()) << listed.error().error_message();
  // The backup action, the restore action and the item block action,
  // under one name, in the fixed order of kinds.
  ASSERT_EQ(listed->plugins_size(), 3);
  const char* kinds[] = {"BackupItemAction", "RestoreItemActionV2", "ItemBlockAction"};
  for (int k = 0; k < 3; ++k) {
    // The listed command is the path the plugin was launched by, here either the local build or
    // the one from CBP_PLUGIN_BINARY.
    EXPECT_EQ(listed->plugins(k).command(), PluginBinary());
    EXPECT_EQ(listed->plugins(k).kind(), kinds[k]);
    EXPECT_EQ(listed->plugins(k).name(), kName);
  }

  auto applies = plugin->AppliesTo(kName);
  ASSERT_TRUE(applies.has_value()) << applies.error().error_message();
  ASSERT_EQ(applies->resourceselector().includedresources_size(), 1);
  EXPECT_EQ(applies->resourceselector().includedresources(0), "cluster.cluster.x-k8s.io");
  auto blockApplies = plugin->Client().ItemBlockAppliesTo(kName);
  ASSERT_TRUE(blockApplies.has_value()) << blockApplies.error().error_message();
  // Comparing the serialized selectors covers every field set in them, not just the resource list
  // checked above.
  EXPECT_EQ(blockApplies->resourceselector().SerializeAsString(), applies->resourceselector().SerializeAsString());

  struct Case {
    std::string cluster, backupNamespace;
    // Points at a fixture list. The first and last rows use the same Cluster and differ only in
    // the backup's namespace.
    const std::vector<fixtures::ExpectedId>* want;
  } cases[] = {
      {"c1", "quarrow", &fixtures::kC1Selective},
      {"c2", "quarrow", &fixtures::kC2Selective},
      {"c3", "quarrow", &fixtures::kC3Selective},
      {"c1", "quarrow-everything", &fixtures::kNs1BackupEverything},
  };
  for (const auto& c : cases) {
    const json item = env_->Cluster("ns1", c.cluster);
    auto reply = plugin->Execute(kName, item.dump(), Backup(c.backupNamespace));
    ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
    // Multisets ignore the order of the reply but count repeats, so an item named twice fails,
    // which a plain set would hide.
    std::multiset<Id> got, want;
    for (const auto& id : reply->additionalitems()) got.emplace(id.group(), id.resource(), id.namespace_(), id.name());
    for (const auto& id : *c.want) want.emplace(id.group, id.resource, id.ns, id.name);
    EXPECT_EQ(got, want) << c.cluster << " from " << c.backupNamespace;
    // The Cluster's item block holds exactly what its Execute names.
    auto related = plugin->Client().GetRelatedItems(kName, item.dump(), Backup(c.backupNamespace));
    ASSERT_TRUE(related.has_value()) << related.error().error_message();
    std::multiset<Id> block;
    for (const auto& id : related->relateditems()) block.emplace(id.group(), id.resource(), id.namespace_(), id.name());
    EXPECT_EQ(block, want) << c.cluster << " from " << c.backupNamespace;
    // The stored item: compact, sorted, paused and annotated.
    const json stored = json::parse(reply->item());
    // Parsing and dumping again gives nlohmann's compact form with sorted keys, so equal text
    // proves the plugin stored the item in that form.
    EXPECT_EQ(reply->item(), stored.dump());
    EXPECT_EQ(stored["spec"]["paused"], true);
    EXPECT_EQ(stored["metadata"]["annotations"]["backup.quarrow.io/must-include-additional-items"], "true");
    EXPECT_EQ(stored["metadata"]["name"], c.cluster);
  }
  // The plugin's log lines arrive on its standard error, never on stdout.
  EXPECT_TRUE(plugin->WaitForStderr("\"@message\":\"Executing BackupClusterAction\"", 2000));
  // Standard output carries the handshake and nothing after it; logging there would mix with what
  // the host parses.
  EXPECT_EQ(plugin->StdoutAfterHandshake(), "");
  const std::string address = plugin->GetHandshake().address;
  EXPECT_TRUE(plugin->Shutdown().ok());
  EXPECT_EQ(plugin->Wait(10000), 0);
  EXPECT_FALSE(fs::exists(address));
}

// Sends each bad request to both Execute and GetRelatedItems on one process, then checks status,
// text and stack details. A crash in an early row would make the later ones fail.
TEST_F(PluginE2ETest, ErrorsReachTheHostWithTheirStacks) {
  auto plugin = Launch(Options());
  ASSERT_NE(plugin, nullptr);
  // c5 is a valid Cluster whose collection fails on an IPPool. Rows that expect an earlier error
  // can use it too, since they stop before collecting.
  const std::string c5 = env_->Cluster("ns4", "c5").dump();
  struct Case {
    std::string name, plugin, item, backup;
    grpc::StatusCode code;
    std::string message;  // exact, or a prefix ending in "*"
    // Whether the status must carry one stack. The oversized request, 4194320 bytes of item
    // against a limit of 4194304, is turned away before an action runs and has none.
    bool stack;
  } cases[] = {
      {"unknown plugin", "quarrow.io/none", c5, "{}", grpc::StatusCode::UNKNOWN,
       "BackupItemAction plugin: quarrow.io/none was not found or has an invalid name format", true},
      {"empty item", kName, "", "{}", grpc::StatusCode::UNKNOWN, "parse error*", true},
      {"null item", kName, "null", "{}", grpc::StatusCode::UNKNOWN, "Object 'Kind' is missing in 'null'", true},
      {"item without kind", kName, "{}", "{}", grpc::StatusCode::UNKNOWN, "Object 'Kind' is missing in '{}'", true},
      {"empty backup", kName, c5, "", grpc::StatusCode::UNKNOWN, "parse error*", true},
      {"wrong type in the item", kName, R"({"kind":"Cluster","spec":{"paused":"yes"}})", "{}",
       grpc::StatusCode::UNKNOWN,
       "failed to convert unstructured content into the cluster: cannot decode member \"spec.paused\": expected boolean, got string",
       true},
      {"collection error", kName, c5, Backup("quarrow"), grpc::StatusCode::UNKNOWN,
       "failed to get the additional resources for cluster ns4/c5: failed to add IP pools dependents: "
       "unknown pool kind: IPPool",
       true},
      {"request above 4 MiB", kName, std::string(4 * 1024 * 1024 + 16, ' '), "{}",
       grpc::StatusCode::RESOURCE_EXHAUSTED, "*", false},
  };
  for (const auto& c : cases) {
    auto reply = plugin->Execute(c.plugin, c.item, c.backup);
    ASSERT_FALSE(reply.has_value()) << c.name;
    const grpc::Status& status = reply.error();
    // The item block action fails as Execute does: same status, same text
    // (but for the kind its registry names).
    auto related = plugin->Client().GetRelatedItems(c.plugin, c.item, c.backup);
    ASSERT_FALSE(related.has_value()) << c.name;
    EXPECT_EQ(related.error().error_code(), status.error_code()) << c.name;
    if (c.stack) {
      std::string message = status.error_message();
      // "BackupItemAction" is 16 characters long, so only the kind is replaced and the colon and
      // the rest of the text stay.
      if (message.starts_with("BackupItemAction plugin:")) message.replace(0, 16, "ItemBlockAction");
      EXPECT_EQ(related.error().error_message(), message) << c.name;
    }
    EXPECT_EQ(status.error_code(), c.code) << c.name << ": " << status.error_message();
    if (c.message.ends_with("*")) {
      // The star is cut off before comparing: "parse error*" needs the prefix "parse error",
      // leaving the parser's own wording open, and "*" alone leaves an empty prefix that matches
      // any text.
      EXPECT_TRUE(status.error_message().starts_with(c.message.substr(0, c.message.size() - 1)))
          << c.name << ": " << status.error_message();
    } else {
      EXPECT_EQ(status.error_message(), c.message) << c.name;
    }
    auto stacks = testhost::StackDetails(status);
    // Reading the details must succeed even when no stack is expected; the list is then empty.
    ASSERT_TRUE(stacks.has_value()) << c.name;
    EXPECT_EQ(stacks->size(), c.stack ? 1u : 0u) << c.name;
    // The size check above does not stop the test, so the emptiness check keeps the indexing below
    // in range.
    if (c.stack && !stacks->empty()) {
      EXPECT_GT((*stacks)[0].frames_size(), 0) << c.name;
      EXPECT_LE((*stacks)[0].frames_size(), 32) << c.name;
    }
  }
  // Still serving after all of that.
  EXPECT_TRUE(plugin->HealthCheck("plugin").has_value());
}

TEST_F(PluginE2ETest, CreationFailsUntilAConfigurationExists) {
  LaunchOptions o = Options();
  // Keeps a KUBECONFIG or other setting of the machine running the test from reaching the plugin,
  // which would let the creation succeed.
  o.inheritEnvironment = false;
  o.env = {{"HOME", ::testing::TempDir() + "/e2e-empty-home"}, {"PATH", "/usr/bin:/bin"}};
  auto plugin = Launch(o);
  ASSERT_NE(plugin, nullptr);
  // The launch itself works without a configuration; the failure comes when an action is first
  // needed. The second attempt shows that the failure leaves the plugin serving and is reported
  // again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto applies = plugin->AppliesTo(kName);
    ASSERT_FALSE(applies.has_value());
    EXPECT_EQ(applies.error().error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_TRUE(applies.error().error_message().starts_with("failed to get the Kubernete client config: "))
        << applies.error().error_message();
  }
}

// The first log line names the release; a termination request, also one
// after interrupts, removes the socket file, then ends the plugin by that
// signal.
TEST_F(PluginE2ETest, StartsWithItsVersionAndTerminatesWithoutLeavingItsSocket) {
  auto plugin = Launch(Options());
  ASSERT_NE(plugin, nullptr);
  const std::string address = plugin->GetHandshake().address;
  // Checked while the plugin runs, so that the file's absence at the end means it was removed.
  EXPECT_TRUE(fs::exists(address));
  const std::string version = R"("version":")" + std::string(Version()) + "\"";
  // Waiting for the version first guarantees that the opening log line has arrived before its
  // start is compared below.
  EXPECT_TRUE(plugin->WaitForStderr(version, 5000)) << plugin->StderrText();
  EXPECT_TRUE(plugin->StderrText().starts_with(
      R"({"@level":"info","@message":"cluster-backup-plugin )" + std::string(Version()) + " starting\""))
      << plugin->StderrText();
  // The interrupt must leave the plugin serving, and must not keep the later SIGTERM from ending
  // it.
  ASSERT_EQ(plugin->Signal(SIGINT), 0);
  EXPECT_TRUE(plugin->HealthCheck("").has_value());
  ASSERT_EQ(plugin->Signal(SIGTERM), 0);
  // Wait reports death by a signal as 128 plus its number, 143 for SIGTERM on Linux. A plain exit
  // after the cleanup would give another value.
  EXPECT_EQ(plugin->Wait(10000), 128 + SIGTERM) << plugin->StderrText();
  EXPECT_FALSE(fs::exists(address)) << address;
  EXPECT_NE(plugin->StderrText().find("plugin received terminate signal"), std::string::npos);
}

TEST_F(PluginE2ETest, HealthReflectionAndInterrupts) {
  auto plugin = Launch(Options());
  ASSERT_NE(plugin, nullptr);
  cbp::testing::ExpectHealthAndReflection(
      plugin->Client(), {"generated.BackupItemAction", "generated.PluginLister", "v2.BackupItemAction",
                         "generated.ObjectStore", "plugin.GRPCController", "plugin.GRPCStdio",
                         "plugin.GRPCBroker", "grpc.health.v1.Health"});

  // Interrupts are counted and ignored.
  for (int k = 1; k <= 2; ++k) {
    // Each interrupt is followed by a health check, so a plugin that stops on the first or the
    // second one is caught at that step.
    ASSERT_EQ(plugin->Signal(SIGINT), 0);
    EXPECT_TRUE(plugin->HealthCheck("").has_value());
  }
  EXPECT_TRUE(plugin->HealthCheck("plugin").has_value());

  // Mutual TLS: a host without the client certificate is refused.
  testhost::PluginClient bare(plugin->Channel(/*withClientCert=*/false));
  bare.SetCallTimeout(std::chrono::seconds(5));
  // The same process has just answered health checks on its normal channel, so the refusal here
  // comes from the missing client certificate.
  EXPECT_FALSE(bare.HealthCheck("").has_value());
}

}  // namespace
}  // namespace cbp::e2e
