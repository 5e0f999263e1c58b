/*
 * Runs the plugin server against a fake transport and inspects what it would have served. Each
 * test builds a server from an argument vector, registers initializers by kind and calls Serve,
 * which passes the handshake, the plugin table and the logger to the transport. The transport
 * keeps copies, and the test shares ownership of it, so the results can be read afterwards. Log
 * output is checked through a capture of file descriptor 2, set up before the server is made.
 */
#include "plugin/framework/server.h"

#include <gtest/gtest.h>

#include "support/captured_fd.h"

namespace cbp {
namespace {

using cbp::testing::CapturedFd;

// Records what the server hands to the transport.
class RecordingTransport final : public Transport {
 public:
  // Returns at once instead of serving, so Serve on the server comes back and the test can go on.
  // The parameters hide the members of the same name, hence this->.
  void Serve(const HandshakeConfig& handshake, const PluginTable& table,
             const FieldLogger& log) override {
    ++calls;
    this->handshake = handshake;
    this->table = table;
    // The level is read at the time of the call, so it shows the effect of flags parsed before
    // serving.
    level = log.GetLogger()->GetLevel();
  }
  int calls = 0;
  HandshakeConfig handshake;
  PluginTable table;
  // Differs from the kInfo the tests expect by default, so a transport that was not called cannot
  // pass for one that was.
  Level level = Level::kPanic;
};

HandlerInitializer Init() {
  return [](const FieldLogger&) -> Result<Handler> { return std::make_shared<int>(0); };
}

// The first argument becomes the command reported for each plugin; the default gives tests that
// don't care a fixed one.
std::unique_ptr<Server> MakeServer(std::shared_ptr<RecordingTransport> transport,
                                   std::vector<std::string> args = {"/plugins/cbp"}) {
  return NewServer(ServerOptions{std::move(args), std::move(transport)});
}

// One registered action must still produce a table with all eight kinds plus the lister.
TEST(ServerTest, SingleActionTableAndHandshake) {
  CapturedFd out(2);
  auto transport = std::make_shared<RecordingTransport>();
  auto server = MakeServer(transport);
  server->RegisterBackupItemAction(kPluginName, Init()).Serve();
  ASSERT_EQ(transport->calls, 1);
  EXPECT_EQ(transport->handshake.ProtocolVersion, 2);
  EXPECT_EQ(transport->handshake.MagicCookieKey, "QUARROW_PLUGIN");
  EXPECT_EQ(transport->handshake.MagicCookieValue, "hello");
  EXPECT_EQ(transport->level, Level::kInfo);

  std::vector<std::string> keys;
  for (const auto& [key, entry] : transport->table) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"BackupItemAction", "BackupItemActionV2",
                                            "DeleteItemAction", "ItemBlockAction", "ObjectStore",
                                            "PluginLister", "RestoreItemAction",
                                            "RestoreItemActionV2", "VolumeSnapshotter"}));
  const auto& lister = transport->table.at("PluginLister").lister;
  // ASSERT rather than EXPECT, as the pointer is dereferenced next.
  ASSERT_NE(lister, nullptr);
  EXPECT_EQ(lister->ListPlugins(), (std::vector<PluginIdentifier>{
                                       {"/plugins/cbp", "BackupItemAction", kPluginName}}));
  // Every kind's registry exists; the empty ones answer not found.
  for (const auto& [key, entry] : transport->table) {
    // The lister entry was checked above through its lister and is not looked up as a registry.
    if (key == "PluginLister") continue;
    ASSERT_NE(entry.mux, nullptr) << key;
    EXPECT_EQ(entry.mux->Kind(), key);
    // This kind holds kPluginName, so the not-found check below would fail for it.
    if (key == "BackupItemAction") continue;
    const auto got = entry.mux->GetHandler(kPluginName);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(),
              key + " plugin: " + kPluginName + " was not found or has an invalid name format");
  }
  EXPECT_EQ(out.Read(), "");  // nothing logged at info on a clean start
}

// Registration order is mixed on purpose. Kinds must come out in a fixed order that is not
// alphabetical (VolumeSnapshotter precedes ObjectStore), and names sorted within a kind: b.io/y
// comes before b.io/z although z was registered first.
TEST(ServerTest, IdentifiersGroupedByKindThenName) {
  CapturedFd out(2);
  auto transport = std::make_shared<RecordingTransport>();
  // The server is a temporary that lives until the end of the full expression, so the whole chain
  // up to Serve works on a live object.
  MakeServer(transport, {"cmd", "--extra"})
      ->RegisterItemBlockAction("z.io/ib", Init())
      .RegisterVolumeSnapshotters({{"v.io/b", Init()}, {"v.io/a", Init()}})
      .RegisterBackupItemActionV2("b.io/v2", Init())
      .RegisterBackupItemAction("b.io/z", Init())
      .RegisterBackupItemActions({{"b.io/y", Init()}})
      .RegisterObjectStore("o.io/s", Init())
      .RegisterRestoreItemActionV2("r.io/v2", Init())
      .RegisterRestoreItemActions({{"r.io/v1", Init()}})
      .RegisterDeleteItemAction("d.io/d", Init())
      .RegisterBackupItemAction("Bad/name", Init())
      .Serve();
  std::vector<std::string> got;
  for (const auto& id : transport->table.at("PluginLister").lister->ListPlugins()) {
    // Only the first argument is the command; "--extra" must not show up in it.
    EXPECT_EQ(id.Command, "cmd");
    got.push_back(id.Kind + " " + id.Name);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "BackupItemAction b.io/y", "BackupItemAction b.io/z",
                     "BackupItemActionV2 b.io/v2", "VolumeSnapshotter v.io/a",
                     "VolumeSnapshotter v.io/b", "ObjectStore o.io/s", "RestoreItemAction r.io/v1",
                     "RestoreItemActionV2 r.io/v2", "DeleteItemAction d.io/d",
                     "ItemBlockAction z.io/ib"}));
  // The rejected name is missing from the list above and appears in the log instead. The
  // backslashes are part of the searched text, since the message sits in a JSON string.
  EXPECT_NE(out.Read().find("invalid plugin name \\\"Bad/name\\\""), std::string::npos);
}

TEST(ServerTest, EmptyArgumentVectorGivesEmptyCommand) {
  auto transport = std::make_shared<RecordingTransport>();
  MakeServer(transport, {})->RegisterBackupItemAction("a.io/x", Init()).Serve();
  EXPECT_EQ(transport->table.at("PluginLister").lister->ListPlugins().at(0).Command, "");
}

// Without BindFlags the arguments have no effect. With it, --log-level sets the level, unknown
// flags are skipped, and a bad or missing value is logged and keeps the transport from being
// called.
TEST(ServerTest, FlagsAreReadOnlyWhenBound) {
  struct Case {
    std::string name;
    bool bind;
    std::vector<std::string> args;
    Level wantLevel;
    bool wantServed;
    std::string wantLog;  // a fragment of the log, or empty for no output
  } cases[] = {
      {"unbound flags are ignored", false, {"cmd", "--log-level", "debug"}, Level::kInfo, true, ""},
      {"bound debug", true, {"cmd", "--log-level=debug", "--unknown", "v"}, Level::kDebug, true,
       R"("@message":"Setting log level to DEBUG")"},
      {"bound, unknown flags only", true, {"cmd", "--foo=bar", "-x"}, Level::kInfo, true, ""},
      {"bound, invalid value", true, {"cmd", "--log-level", "LOUD"}, Level::kPanic, false,
       R"("@message":"fail to parse the flags: invalid argument \"LOUD\" for \"--log-level\" flag: invalid value: \"LOUD\"")"},
      {"bound, missing value", true, {"cmd", "--log-level"}, Level::kPanic, false,
       "flag needs an argument: --log-level"},
  };
  for (const auto& c : cases) {
    // A new capture per case keeps the output of one case out of the next.
    CapturedFd out(2);
    auto transport = std::make_shared<RecordingTransport>();
    auto server = MakeServer(transport, c.args);
    auto flags = std::make_shared<FlagSet>();
    if (c.bind) {
      // Binding has to come before Serve, and it already defines the flag, so its usage text can
      // be read right away.
      server->BindFlags(flags);
      EXPECT_EQ(flags->Usage("log-level"),
                "The level at which to log. Valid values are trace, debug, info, warning, error, "
                "fatal, panic.");
    }
    server->RegisterBackupItemAction("a.io/x", Init()).Serve();
    EXPECT_EQ(transport->calls, c.wantServed ? 1 : 0) << c.name;
    // If nothing was served, the recorded level is just its initial value and says nothing about
    // the server.
    if (c.wantServed) {
      EXPECT_EQ(transport->level, c.wantLevel) << c.name;
    }
    const std::string log = out.Read();
    if (c.wantLog.empty()) {
      // Silence is checked too: ignored or unknown flags must not cause a log line.
      EXPECT_EQ(log, "") << c.name;
    } else {
      EXPECT_NE(log.find(c.wantLog), std::string::npos) << c.name << "\n" << log;
    }
  }
}

// Relies on the test executable having "framework_test" in its path; renaming the binary breaks
// this test.
TEST(ServerTest, ProcessArgsReadsThisProcess) {
  const auto args = ProcessArgs();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args.front().find("framework_test"), std::string::npos);
}

}  // namespace
}  // namespace cbp
