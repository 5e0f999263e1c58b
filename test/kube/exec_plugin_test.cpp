/*
 * Runs a script as a credential plugin through RunExecPlugin, CredentialCache and ApiClient, and
 * checks the tokens, error texts and process handling that come out. Plugin() points the script at
 * files in a temporary directory, and the tests read those back with ReadAll and Runs to learn
 * what the child process saw and how often it ran. The number that ends a token such as tok-2
 * tells which run produced it. Tests that depend on timing replace the clock with a captured
 * variable or the plugin with a lambda.
 */
#include "kube/exec_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <optional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "kube/api_client.h"
#include "kube/credential_cache.h"
#include "temp_dir.h"
#include "test_server.h"
#include "support/build_paths.h"
#include "support/captured_fd.h"
#include "util/cancellation.h"
#include "util/base64.h"

namespace cbp::kube {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TestServer;
using Clock = std::chrono::system_clock;

// The same string is the command and part of the expected error texts, so an error that shortened
// or rewrote the path would fail the comparisons.
const std::string kPlugin = cbp::paths::Source("test/kube/testdata/exec-plugin.sh");

// A file that cannot be opened reads as an empty string, not as an error; Runs relies on this.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The plugin's configuration; it counts its runs in DIR/count and records its request in DIR/rec.*.
ExecConfig Plugin(const TempDir& dir, const std::string& mode, const std::string& arg = "tok") {
  ExecConfig e;
  e.APIVersion = kExecAPIVersionV1;
  e.Command = kPlugin;
  // Expected tokens are this argument, a dash and the run number, so the default argument gives
  // tok-1, then tok-2.
  e.Args = {arg};
  e.Env = {{"PLUGIN_COUNTER", dir.File("count")},
           {"PLUGIN_RECORD", dir.File("rec")},
           {"PLUGIN_MODE", mode}};
  e.InteractiveMode = "Never";
  return e;
}

// Gives 0 when the script has not run yet and so has written no count file. The empty check must
// come first, because std::stoi throws on an empty string.
int Runs(const TempDir& dir) {
  const std::string n = ReadAll(dir.File("count"));
  return n.empty() ? 0 : std::stoi(n);
}

TEST(ExecPluginTest, RunsTheCommandDirectlyWithItsRequest) {
  TempDir dir;
  // Shell syntax in an argument reaches the plugin as plain text.
  const std::string arg = "$(touch " + dir.File("pwned") + "); `true`";
  ExecConfig exec = Plugin(dir, "", arg);
  auto cred = RunExecPlugin(exec, ExecClusterInfo{});
  ASSERT_TRUE(cred) << cred.error().Text();
  // Equality with the whole argument shows that nothing expanded or split it on the way; -1 marks
  // the first run.
  EXPECT_EQ(cred->Token, arg + "-1");
  EXPECT_FALSE(cred->Expiry);
  EXPECT_EQ(ReadAll(dir.File("rec.arg")), arg);
  // access fails for a file that does not exist, so a non-zero result means the touch command
  // inside the argument was never executed.
  EXPECT_NE(::access(dir.File("pwned").c_str(), F_OK), 0);
  auto info = nlohmann::json::parse(ReadAll(dir.File("rec.info")));
  // Both sides are parsed, so member order and spacing do not matter, but an additional member
  // does: with ProvideClusterInfo not set here, a spec.cluster in the request would fail this.
  EXPECT_EQ(info, nlohmann::json::parse(
                      R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1",
                          "spec":{"interactive":false}})"));

  exec.ProvideClusterInfo = true;
  exec.APIVersion = kExecAPIVersionV1Beta1;
  // The script has to answer in the version now configured, since an answer in another version is
  // an error, as the "other version" case of the next test shows.
  exec.Env.emplace_back("PLUGIN_API_VERSION", kExecAPIVersionV1Beta1);
  ExecClusterInfo cluster;
  cluster.Server = "https://10.0.0.1:6443";
  cluster.CaData = "CA PEM";
  cred = RunExecPlugin(exec, cluster);
  ASSERT_TRUE(cred) << cred.error().Text();
  // The second run overwrote the record of the first, so this is the v1beta1 request.
  info = nlohmann::json::parse(ReadAll(dir.File("rec.info")));
  EXPECT_EQ(info["apiVersion"], kExecAPIVersionV1Beta1);
  EXPECT_EQ(info["spec"]["cluster"]["server"], "https://10.0.0.1:6443");
  // CaData holds the PEM text itself; in the request it must appear base64-encoded.
  EXPECT_EQ(info["spec"]["cluster"]["certificate-authority-data"], EncodeBase64("CA PEM"));
  EXPECT_EQ(info["spec"]["interactive"], false);
}

// The table holds failures of a script that did start. The three configurations after it fail for
// reasons in the configuration itself and are compared with the complete error text.
TEST(ExecPluginTest, FailuresAreNamedWithoutTheOutput) {
  TempDir dir;
  struct Case {
    std::string name;
    ExecConfig exec;
    std::string error;
  } cases[] = {
      {"exit status", Plugin(dir, "fail"),
       "exec: executable " + kPlugin + " failed with exit code 3"},
      {"not JSON", Plugin(dir, "garbage"), "decoding stdout: invalid JSON at byte "},
      {"other version", Plugin(dir, "wrong-version"),
       "exec plugin is configured to use API version client.authentication.k8s.io/v1, plugin "
       "returned version client.authentication.k8s.io/v1beta1"},
      {"no status", Plugin(dir, "no-status"), "exec plugin didn't return a status field"},
  };
  ExecConfig missing = Plugin(dir, "");
  missing.Command = "/nonexistent/sso-token-helper";
  // The hint is expected after the "not found" message, separated by a blank line. notInPath sets
  // no hint, so its message must end at "not found".
  missing.InstallHint = "Install sso-token-helper from the operators' share.";
  ExecConfig notInPath = Plugin(dir, "");
  // A bare name without a slash, unlike the absolute path above; both must give the same kind of
  // message.
  notInPath.Command = "no-such-credential-plugin-here";
  ExecConfig badVersion = Plugin(dir, "");
  // The command is still the working script, so the version is the one thing that can make this
  // configuration fail.
  badVersion.APIVersion = "client.authentication.k8s.io/v1alpha1";
  for (const auto& c : cases) {
    auto cred = RunExecPlugin(c.exec, ExecClusterInfo{});
    ASSERT_FALSE(cred) << c.name;
    // A prefix match, because the message for invalid JSON goes on with a byte position that the
    // table leaves open.
    EXPECT_THAT(cred.error().Text(), StartsWith(c.error)) << c.name;
    EXPECT_THAT(cred.error().Text(), Not(HasSubstr("secret"))) << c.name;
  }
  auto cred = RunExecPlugin(missing, ExecClusterInfo{});
  ASSERT_FALSE(cred);
  EXPECT_EQ(cred.error().Text(),
            "exec: executable /nonexistent/sso-token-helper not found\n\n"
            "Install sso-token-helper from the operators' share.");
  cred = RunExecPlugin(notInPath, ExecClusterInfo{});
  ASSERT_FALSE(cred);
  EXPECT_EQ(cred.error().Text(), "exec: executable no-such-credential-plugin-here not found");
  cred = RunExecPlugin(badVersion, ExecClusterInfo{});
  ASSERT_FALSE(cred);
  EXPECT_EQ(cred.error().Text(),
            "exec plugin: invalid apiVersion \"client.authentication.k8s.io/v1alpha1\"");
}

TEST(ExecPluginTest, ParsesCredentials) {
  // An empty error marks a document that must parse. The last case is 100000 opening brackets: its
  // error names byte 512, so parsing has to stop at the nesting limit and not descend once for
  // each bracket.
  struct Case {
    std::string json, error;
  } cases[] = {
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"t"}})",
       ""},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"Other","status":{"token":"t"}})",
       "decoding stdout: kind is \"Other\", expected \"ExecCredential\""},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{}})",
       "exec plugin didn't return a token or cert/key pair"},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"clientCertificateData":"c"}})",
       "exec plugin returned only certificate or key, not both"},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":7}})",
       "decoding stdout: status.token: expected a string"},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"t","expirationTimestamp":"soon"}})",
       "decoding stdout: status.expirationTimestamp: invalid RFC 3339 time"},
      {std::string(100000, '['), "decoding stdout: JSON nests deeper than 512 levels at byte 512"},
  };
  for (const auto& c : cases) {
    // The JSON objects above carry this same version, so a version mismatch cannot hide the error
    // that a case is about.
    auto cred = ParseExecCredential(c.json, kExecAPIVersionV1);
    if (c.error.empty()) {
      EXPECT_TRUE(cred) << c.json;
    } else {
      ASSERT_FALSE(cred) << c.json;
      EXPECT_EQ(cred.error().Text(), c.error);
    }
  }
}

TEST(ExecPluginTest, RFC3339) {
  const auto base = ParseRfc3339("2030-01-01T00:00:00Z");
  ASSERT_TRUE(base);
  // 01:30 at an offset of +01:30 is 00:00 UTC, so the offset has to be subtracted. The next line
  // crosses into the new year: 23:00 at -01:00 is 00:00 UTC on the following day.
  EXPECT_EQ(*ParseRfc3339("2030-01-01T01:30:00+01:30"), *base);
  EXPECT_EQ(*ParseRfc3339("2029-12-31T23:00:00-01:00"), *base);
  EXPECT_EQ(*ParseRfc3339("2030-01-01T00:00:00.5Z") - *base, std::chrono::milliseconds(500));
  // 1893456000 is 21915 days of 86400 seconds: 60 years of 365 days plus 15 leap days from 1972 to
  // 2028. This fixes the absolute value, where the lines above compare parsed times with each
  // other.
  EXPECT_EQ(Clock::to_time_t(*base), 1893456000);
  // Times beyond the clock's range (about 1677 to 2262) are clamped to its ends.
  EXPECT_EQ(*ParseRfc3339("9999-12-31T23:59:59.999Z"), Clock::time_point::max());
  EXPECT_EQ(*ParseRfc3339("0001-01-01T00:00:00Z"), Clock::time_point::min());
  // A 64-bit count of nanoseconds ends on 2262-04-11 at 23:47:16 UTC, so this time lies about 13
  // minutes past the end. An overflow would wrap it into the distant past and make it smaller than
  // the base.
  EXPECT_LT(*base, *ParseRfc3339("2262-04-12T00:00:00Z"));
  // In order: month 13, a space in place of the T, no zone, a day February does not have, text
  // after the zone, and an empty string.
  for (const char* bad : {"2030-13-01T00:00:00Z", "2030-01-01 00:00:00Z", "2030-01-01T00:00:00",
                          "2030-02-30T00:00:00Z", "2030-01-01T00:00:00Zjunk", ""}) {
    EXPECT_FALSE(ParseRfc3339(bad)) << bad;
  }
}

TEST(ExecPluginTest, CacheKeepsTheCredentialUntilItExpires) {
  TempDir dir;
  Clock::time_point now = *ParseRfc3339("2030-01-01T00:00:00Z");
  // The clock lambda reads now by reference, so adding to now moves the cache's time without
  // sleeping.
  CredentialCache cache([&now] { return now; }, RunExecPlugin);
  ExecConfig exec = Plugin(dir, "");
  exec.Env.emplace_back("PLUGIN_EXPIRY", "2030-01-01T00:10:00Z");

  auto first = cache.Get(exec, {});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ((*first)->Token, "tok-1");
  now += std::chrono::minutes(10);  // the expiry instant itself is still valid
  auto again = cache.Get(exec, {});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Token, "tok-1");
  EXPECT_EQ(Runs(dir), 1);

  // One second past the expiry, 00:10:01, is the first time tried at which the plugin has to run
  // again.
  now += std::chrono::seconds(1);
  auto renewed = cache.Get(exec, {});
  ASSERT_TRUE(renewed);
  EXPECT_EQ((*renewed)->Token, "tok-2");
  EXPECT_EQ(Runs(dir), 2);

  // Without an expiry the credential is kept for the life of the cache.
  TempDir dir2;
  CredentialCache forever([&now] { return now; }, RunExecPlugin);
  ASSERT_TRUE(forever.Get(Plugin(dir2, ""), {}));
  now += std::chrono::hours(24 * 365);
  // Plugin() builds a new but equal configuration for each call, so the cache has to match
  // configurations by value for this to return tok-1.
  EXPECT_EQ((*forever.Get(Plugin(dir2, ""), {}))->Token, "tok-1");
  EXPECT_EQ(Runs(dir2), 1);
  EXPECT_EQ(forever.Runs(), 1);

  // A refused credential is run again; invalidating an older one changes nothing.
  auto older = forever.Get(Plugin(dir2, ""), {});
  forever.Invalidate(*older);
  auto newer = forever.Get(Plugin(dir2, ""), {});
  EXPECT_EQ((*newer)->Token, "tok-2");
  // This is what happens when two callers were refused with tok-1 and the second reports it after
  // the renewal. Dropping tok-2 here would cost a third run.
  forever.Invalidate(*older);
  EXPECT_EQ((*forever.Get(Plugin(dir2, ""), {}))->Token, "tok-2");
  EXPECT_EQ(Runs(dir2), 2);
}

// Concurrent callers wait for one plugin run instead of starting their own.
// A plugin that hangs, floods its output or whose caller gives up is killed
// with everything it started; its standard error never reaches ours.
TEST(ExecPluginTest, RunsAreBounded) {
  // Cases with {} take the default limits. The expected text tells which bound ended the run: the
  // time limit, the caller's cancellation or the output size.
  struct Case {
    std::string name, mode;
    ExecRunLimits limits;
    bool cancel;
    std::string error;
  } cases[] = {
      {"hangs", "hang", {std::chrono::milliseconds(300), kMaxExecOutput, kMaxExecStderr}, false,
       "exec: executable " + kPlugin + " did not finish within 300ms"},
      {"caller gives up", "hang", {}, true,
       "exec: executable " + kPlugin + " was stopped: the call was cancelled by its caller"},
      {"floods its output", "flood", {}, false,
       "exec: the output of executable " + kPlugin + " exceeds 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto started = std::chrono::steady_clock::now();
    // An optional, so that the scope exists just for the case that cancels and still lasts until
    // after the plugin call. Declared inside the if, it would end before the call began.
    std::optional<CancellationScope> scope;
    if (c.cancel) {
      scope.emplace([started] {
        return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(300);
      });
    }
    auto cred = RunExecPluginWithin(Plugin(dir, c.mode), ExecClusterInfo{}, c.limits);
    ASSERT_FALSE(cred.has_value());
    EXPECT_EQ(cred.error().Text(), c.error);
    // Well above the 300 ms used in the cases, so a slow machine passes, while a run that waits
    // for the hanging script to end by itself does not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    if (c.mode == "hang") {
      // The plugin's own child went with it.
      const pid_t child = std::stoi(ReadAll(dir.File("rec.child")));
      bool gone = false;
      // Signal 0 delivers nothing and tests whether the process exists. A killed process still
      // counts as existing until it is reaped, so the check repeats up to 200 times at 10 ms,
      // about 2 seconds.
      for (int k = 0; k < 200 && !gone; ++k) {
        gone = ::kill(child, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(gone) << "child " << child << " still runs";
    }
  }
}

TEST(ExecPluginTest, StandardErrorGoesToTheReceiverBounded) {
  TempDir dir;
  std::string command, received;
  // The receiver is global to the process and writes to this test's local strings, so it must be
  // removed before they go out of scope.
  SetExecStderrReceiver([&](const std::string& cmd, const std::string& text) {
    command = cmd;
    received = text;
  });
  cbp::testing::CapturedFd ourStderr(2);
  auto cred = RunExecPlugin(Plugin(dir, "noisy"), ExecClusterInfo{});
  // Comes before the assertion because ASSERT_TRUE returns from the test when it fails, which
  // would leave a receiver holding references to dead variables.
  SetExecStderrReceiver(nullptr);
  ASSERT_TRUE(cred.has_value()) << cred.error().Text();
  EXPECT_EQ(command, kPlugin);
  EXPECT_THAT(received, StartsWith("plugin-diagnostic: refreshing the token\n"));
  // Exact equality: the script writes at least this much, and the text is cut at the limit. The
  // check above shows that the beginning is what is kept.
  EXPECT_EQ(received.size(), kMaxExecStderr);
  EXPECT_EQ(ourStderr.Read(), "");
}

// The plugin runs without the cache locked: other callers are not held up
// by the lock, and a waiting caller that gives up stops waiting.
TEST(ExecPluginTest, TheCacheIsNotLockedWhileThePluginRuns) {
  std::atomic<bool> release = false;
  // Stands in for the plugin and blocks until release is set, so the test decides how long the run
  // lasts.
  CredentialCache cache(Clock::now,
                        [&](const ExecConfig&, const ExecClusterInfo&) -> Result<ExecCredential> {
                          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                          ExecCredential cred;
                          cred.Token = "late";
                          return cred;
                        });
  ExecConfig exec;
  exec.APIVersion = kExecAPIVersionV1;
  std::thread running([&] { EXPECT_TRUE(cache.Get(exec, {})); });
  while (cache.Runs() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // If the run held the lock, this would never return, because release is set further down on this
  // same thread.
  cache.Invalidate(nullptr);  // takes the lock: returns at once
  {
    const auto started = std::chrono::steady_clock::now();
    CancellationScope scope([started] {
      return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(100);
    });
    auto waited = cache.Get(exec, {});
    ASSERT_FALSE(waited.has_value());
    // The text names no executable, unlike the one for a stopped plugin: this caller gave up
    // waiting for a run that another thread owns and that goes on.
    EXPECT_EQ(waited.error().Text(), "the call was cancelled by its caller");
  }
  release = true;
  running.join();
  // Still one: the caller that gave up neither started a run nor caused another.
  EXPECT_EQ(cache.Runs(), 1);
}

TEST(ExecPluginTest, ConcurrentCallersShareOneRun) {
  std::atomic<int> runs = 0;
  CredentialCache cache(
      Clock::now, [&runs](const ExecConfig&, const ExecClusterInfo&) -> Result<ExecCredential> {
        ++runs;
        // Keeps the run open so that other threads are likely to arrive during it. A thread that
        // comes later finds the stored credential, so the expected counts hold either way.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ExecCredential cred;
        cred.Token = "shared";
        return cred;
      });
  ExecConfig exec;
  exec.APIVersion = kExecAPIVersionV1;
  std::vector<std::thread> threads;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto cred = cache.Get(exec, {});
      if (cred && (*cred)->Token == "shared") ++ok;
    });
  }
  // The threads read exec by reference, so all of them have to end before it is changed below.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(runs, 1);
  // Another plugin configuration does not reuse the credential.
  exec.Args = {"other"};
  // A different argument is enough to make this another configuration, which brings the count to
  // 2.
  ASSERT_TRUE(cache.Get(exec, {}));
  EXPECT_EQ(runs, 2);
}

// Clients made from one configuration share the plugin's credential; a 401
// answer makes the next request run the plugin again, and the refused
// request is not retried.
TEST(ExecPluginTest, ClientsShareCredentialsAndDropRefusedOnes) {
  TempDir dir;
  // Guards accepted, which the server's handler reads while the test body changes it.
  std::mutex mu;
  std::set<std::string> accepted = {"Bearer tok-1", "Bearer tok-2"};
  auto server = TestServer::Start([&](httplib::Server& s) {
    s.Get("/api/v1/configmaps", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      if (!accepted.count(req.get_header_value("Authorization"))) {
        res.status = 401;
        res.set_content(R"({"kind":"Status","apiVersion":"v1","status":"Failure",)"
                        R"("message":"Unauthorized","reason":"Unauthorized","code":401})",
                        "application/json");
        return;
      }
      res.set_content(R"({"kind":"ConfigMapList","items":[]})", "application/json");
    });
  });
  ClientConfig cfg;
  cfg.Host = server->URL();
  cfg.Exec = Plugin(dir, "");
  // Both clients below are made from this cfg and so use the same cache through the shared
  // pointer.
  cfg.Credentials = std::make_shared<CredentialCache>();

  auto a = ApiClient::New(cfg);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(Runs(dir), 0);  // creating a client runs nothing
  ASSERT_TRUE((*a)->ListConfigMapData("", ""));
  auto b = ApiClient::New(cfg);
  ASSERT_TRUE((*b)->ListConfigMapData("", ""));
  EXPECT_EQ(Runs(dir), 1);

  {
    std::lock_guard lock(mu);
    accepted.erase("Bearer tok-1");
  }
  auto refused = (*b)->ListConfigMapData("", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Unauthorized");
  // Two successful lists and the refused one. A retry after the 401 would make it four.
  EXPECT_EQ(server->Requests().size(), 3u);
  // Uses the first client on purpose: the refusal was answered to the second, so getting tok-2
  // here shows that the credential was dropped from the shared cache.
  ASSERT_TRUE((*a)->ListConfigMapData("", ""));
  EXPECT_EQ(Runs(dir), 2);
  EXPECT_EQ(server->Requests().back().Header("Authorization"), "Bearer tok-2");

  // A plugin failure surfaces as the request's failure.
  cfg.Exec = Plugin(dir, "fail");
  // A new cache, so no credential obtained earlier can stand in for the failing plugin.
  cfg.Credentials = std::make_shared<CredentialCache>();
  auto c = ApiClient::New(cfg);
  auto failed = (*c)->ListConfigMapData("", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "Get \"" + server->URL() +
                                       "/api/v1/configmaps\": getting credentials: exec: "
                                       "executable " +
                                       kPlugin + " failed with exit code 3");
}

}  // namespace
}  // namespace cbp::kube
