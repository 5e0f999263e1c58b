// The host against a small fake plugin: launch and handshake, TLS with and
// without the client certificate, failures before the handshake, and that
// nothing (process, socket file) outlives a PluginProcess.
#include "test_host/plugin_process.h"
#include "support/build_paths.h"
#include "support/health_and_reflection.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

namespace cbp::testhost {
namespace {

using ::testing::HasSubstr;

// Compared with the whole of stderr, so the line breaks and the final newline count.
const std::string kCookieRefusal =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// Gives each test a fresh directory for the plugin's socket and checks afterwards that it is empty
// and that no child remains. The PluginProcess locals of a test are destroyed when its body ends,
// before TearDown runs, so their cleanup is covered by these checks.
class PluginProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/test_host_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }

  // Every test leaves no child process and no file in the socket directory.
  void TearDown() override {
    // Cleared so that an ECHILD from an earlier call cannot satisfy the check below. waitpid
    // returns 0 for a child that still runs and a pid for one that has exited but was not reaped;
    // only -1 with ECHILD means there is no child.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child process is left";
    EXPECT_EQ(errno, ECHILD);
    std::vector<std::string> left = Entries();
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(left.empty()) << "left in " << dir_ << ": " << left.front();
    // rmdir removes only empty directories, so leftovers are deleted first and do not pile up in
    // /tmp after a failed test.
    for (const auto& name : left) ::unlink((dir_ + "/" + name).c_str());
    ::rmdir(dir_.c_str());
  }

  // Options that start the fake plugin in `mode` with the socket in our directory.
  LaunchOptions Options(const std::string& mode = "") const {
    LaunchOptions options;
    options.pluginPath = cbp::paths::Executable("test_host_fake_plugin");
    options.socketDir = dir_;
    options.handshakeTimeoutMs = 5000;
    // Without a mode the variable is not added, and the fake plugin behaves normally.
    if (!mode.empty()) options.env.emplace_back("FAKE_PLUGIN_MODE", mode);
    return options;
  }

  // Returns null after recording a failure, but does not end the test: the caller must check the
  // pointer with ASSERT_NE before using it.
  std::unique_ptr<PluginProcess> LaunchOrDie(const LaunchOptions& options) {
    auto launched = PluginProcess::Launch(options);
    if (!launched) {
      ADD_FAILURE() << launched.error().Text();
      return nullptr;
    }
    return std::move(*launched);
  }

  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    // If the directory cannot be opened, the result is an empty list, the same as for an empty
    // directory.
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(d);
    }
    return names;
  }

  std::string dir_;
};

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Walks through a normal life with the default options: handshake, each plugin call, health and
// reflection, then an orderly exit.
TEST_F(PluginProcessTest, LaunchesWithMutualTlsCallsServicesAndShutsDown) {
  auto plugin = LaunchOrDie(Options());
  ASSERT_NE(plugin, nullptr);

  const Handshake& h = plugin->GetHandshake();
  EXPECT_EQ(h.coreVersion, 1);
  EXPECT_EQ(h.appVersion, 2);
  EXPECT_EQ(h.network, "unix");
  EXPECT_EQ(h.protocol, "grpc");
  EXPECT_FALSE(h.multiplexed);
  std::string prefix = dir_ + "/plugin";
  // Fatal on a mismatch, because substr below throws when the address is shorter than the prefix.
  // A matching address is the directory, "/plugin" and then digits.
  ASSERT_EQ(h.address.rfind(prefix, 0), 0u) << h.address;
  std::string digits = h.address.substr(prefix.size());
  // all_of is true for an empty range, so a missing number needs its own check.
  EXPECT_TRUE(!digits.empty() && std::all_of(digits.begin(), digits.end(), ::isdigit));
  EXPECT_TRUE(FileExists(h.address));
  ASSERT_FALSE(h.serverCertB64.empty());
  // The handshake carries the certificate as base64 without padding, and DecodeBase64 has to
  // accept it in that form.
  EXPECT_EQ(h.serverCertB64.find('='), std::string::npos);
  auto der = DecodeBase64(h.serverCertB64, kCertificateBase64);
  ASSERT_TRUE(der.has_value());
  // value_or turns a missing common name into a plain mismatch instead of an exception.
  EXPECT_EQ(CertificateCommonName(*der).value_or("?"), "localhost");

  auto plugins = plugin->ListPlugins();
  ASSERT_TRUE(plugins.has_value()) << RpcError("ListPlugins", plugins.error()).Text();
  ASSERT_EQ(plugins->plugins_size(), 1);
  EXPECT_EQ(plugins->plugins(0).command(), cbp::paths::Executable("test_host_fake_plugin"));
  EXPECT_EQ(plugins->plugins(0).kind(), "BackupItemAction");
  EXPECT_EQ(plugins->plugins(0).name(), kPluginName);

  auto applies = plugin->AppliesTo(kPluginName);
  ASSERT_TRUE(applies.has_value());
  ASSERT_EQ(applies->resourceselector().includedresources_size(), 1);
  EXPECT_EQ(applies->resourceselector().includedresources(0), "cluster.cluster.x-k8s.io");

  // The fake hands the item back unchanged and names one additional item.
  auto executed = plugin->Execute(kPluginName, R"({"kind":"Cluster"})", "{}");
  ASSERT_TRUE(executed.has_value());
  EXPECT_EQ(executed->item(), R"({"kind":"Cluster"})");
  ASSERT_EQ(executed->additionalitems_size(), 1);
  EXPECT_EQ(executed->additionalitems(0).resource(), "machines");

  cbp::testing::ExpectHealthAndReflection(
      plugin->Client(), {"generated.BackupItemAction", "generated.PluginLister", "grpc.health.v1.Health"});

  // Kept for the kill check after the exit, when the process can no longer be signalled through
  // the PluginProcess.
  pid_t pid = plugin->Pid();
  EXPECT_TRUE(plugin->Shutdown().ok());
  EXPECT_EQ(plugin->Wait(5000), 0);
  EXPECT_FALSE(FileExists(h.address)) << "the plugin removes its socket";
  // Once Wait has collected the exit status, Signal must report that the process is gone rather
  // than signal a pid the system may have given to another process.
  EXPECT_EQ(plugin->Signal(SIGTERM), ESRCH);
  // Signal 0 delivers nothing and only tests whether the pid exists. An exited but unreaped child
  // still exists, so kill would return 0 for it.
  EXPECT_EQ(::kill(pid, 0), -1) << "the exited plugin has been reaped";
}

TEST_F(PluginProcessTest, LaunchesWithoutTls) {
  LaunchOptions options = Options();
  options.mutualTls = false;
  auto plugin = LaunchOrDie(options);
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->GetHandshake().serverCertB64, "");
  // The certificate field is empty but its separator stays, so the line still has six fields.
  EXPECT_TRUE(plugin->GetHandshake().raw.ends_with("|grpc|"));
  auto plugins = plugin->ListPlugins();
  ASSERT_TRUE(plugins.has_value()) << RpcError("ListPlugins", plugins.error()).Text();
  EXPECT_EQ(plugins->plugins_size(), 1);
}

TEST_F(PluginProcessTest, MultiplexVariableAddsTheSeventhField) {
  struct Case {
    std::optional<std::string> value;
    std::size_t fields;
    bool multiplexed;
  };
  // It is the presence of the variable that counts, not its value: "false" also yields a seventh
  // field and a multiplexed handshake. Unset must stay distinct from any text, hence the optional.
  const Case cases[] = {{std::nullopt, 6, false}, {"false", 7, true}, {"true", 7, true}};
  for (const auto& c : cases) {
    LaunchOptions options = Options();
    options.multiplex = c.value;
    auto plugin = LaunchOrDie(options);
    ASSERT_NE(plugin, nullptr);
    const Handshake& h = plugin->GetHandshake();
    // A line has one field more than it has separators: five "|" make six fields, six make seven.
    EXPECT_EQ(static_cast<std::size_t>(std::count(h.raw.begin(), h.raw.end(), '|')) + 1, c.fields)
        << h.raw;
    EXPECT_EQ(h.multiplexed, c.multiplexed) << h.raw;
  }
}

TEST_F(PluginProcessTest, ConnectionWithoutClientCertificateIsRefused) {
  auto plugin = LaunchOrDie(Options());
  ASSERT_NE(plugin, nullptr);
  // Uses the same socket as the plugin's own client and differs only in offering no certificate.
  PluginClient anonymous(plugin->Channel(/*withClientCert=*/false));
  anonymous.SetCallTimeout(std::chrono::seconds(5));
  auto refused = anonymous.ListPlugins();
  ASSERT_FALSE(refused.has_value());
  // The refusal happens while the connection is set up, so it surfaces as UNAVAILABLE and not as a
  // status from the service.
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::UNAVAILABLE);

  // A separate channel with the certificate is accepted.
  PluginClient known(plugin->Channel());
  EXPECT_TRUE(known.ListPlugins().has_value());
  // The refused connection must not have disturbed the client that was already connected.
  EXPECT_TRUE(plugin->ListPlugins().has_value());
}

TEST_F(PluginProcessTest, RunToExitWithoutTheRightCookie) {
  // Near misses of the expected "hello": unset, another case, a trailing space and empty. The
  // plugin must compare the cookie exactly and refuse each of them in the same way.
  const std::optional<std::string> cookies[] = {std::nullopt, "Hello", "hello ", ""};
  for (const auto& cookie : cookies) {
    LaunchOptions options = Options();
    options.cookie = cookie;
    PluginProcess::Exited run = PluginProcess::RunToExit(options, 5000);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 1) << cookie.value_or("(unset)");
    EXPECT_EQ(run.stderrText, kCookieRefusal);
    EXPECT_EQ(run.stdoutText, "");
  }
}

TEST_F(PluginProcessTest, RunToExitKillsAPluginThatKeepsRunning) {
  // The plugin serves after its handshake: killed at the timeout, and its
  // socket file removed by the host (TearDown checks the directory). The
  // timeout leaves a loaded machine time to start the plugin and see its
  // handshake first.
  PluginProcess::Exited run = PluginProcess::RunToExit(Options(), 3000);
  EXPECT_TRUE(run.timedOut);
  // A death by signal is reported as 128 plus the signal number, here 128 + 9 = 137.
  EXPECT_EQ(run.exitStatus, 128 + SIGKILL);
  EXPECT_TRUE(run.stdoutText.starts_with("1|2|unix|" + dir_ + "/plugin")) << run.stdoutText;
  // The output gathered before the kill must still be returned, on stderr as well as on stdout.
  EXPECT_THAT(run.stderrText, HasSubstr("plugin address"));
}

// Each case breaks the launch at a different point. Every text in inError must occur in the one
// error message, so that it names both the failing step and what the plugin itself had to say.
TEST_F(PluginProcessTest, LaunchFailuresNameTheCauseAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    LaunchOptions options;
    std::vector<std::string> inError;
  };
  LaunchOptions noCookie = Options();
  noCookie.cookie = std::nullopt;
  LaunchOptions silent = Options("silent");
  // Short, because this case has to run into the timeout; the expected message repeats the 300.
  silent.handshakeTimeoutMs = 300;
  LaunchOptions missing = Options();
  // The directory was just created and is empty, so this path cannot exist.
  missing.pluginPath = dir_ + "/no-such-plugin";
  const Case cases[] = {
      {"no cookie",
       noCookie,
       {"exited with status 1 before writing a handshake line", "exit status 1",
        "This binary is a plugin."}},
      {"exits early", Options("exit-early"), {"exit status 3", "giving up early"}},
      {"silent", silent, {"no handshake line within 300 ms", "still running"}},
      {"bad line",
       Options("bad-line"),
       {"invalid handshake line", "network \"tcp\", want \"unix\""}},
      {"missing executable", missing, {"no-such-plugin", "No such file or directory"}},
  };
  for (const auto& c : cases) {
    auto launched = PluginProcess::Launch(c.options);
    ASSERT_FALSE(launched.has_value()) << c.name;
    for (const auto& part : c.inError) {
      EXPECT_THAT(launched.error().Text(), HasSubstr(part)) << c.name;
    }
    // Checked after each case as well as in TearDown, so that a plugin left running is tied to the
    // launch that caused it.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << c.name << ": the plugin is left running";
  }
}

TEST_F(PluginProcessTest, DestructorShutsDownARunningPlugin) {
  auto plugin = LaunchOrDie(Options());
  ASSERT_NE(plugin, nullptr);
  // Copied out, because the handshake is reached through the plugin, which reset() destroys.
  std::string socket = plugin->GetHandshake().address;
  auto start = std::chrono::steady_clock::now();
  plugin.reset();
  // The destructor waits 5 s before it kills, so finishing within 4 s shows that the plugin exited
  // by itself after the shutdown request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4))
      << "the plugin was killed instead of shut down";
  EXPECT_FALSE(FileExists(socket));
}

TEST_F(PluginProcessTest, DestructorKillsAPluginThatIgnoresShutdown) {
  auto plugin = LaunchOrDie(Options("ignore-shutdown"));
  ASSERT_NE(plugin, nullptr);
  std::string socket = plugin->GetHandshake().address;
  // The request itself succeeds although the plugin goes on running, so a successful Shutdown does
  // not prove an exit; only Wait does.
  EXPECT_TRUE(plugin->Shutdown().ok());
  // -1 means that the 200 ms ran out before the process ended.
  EXPECT_EQ(plugin->Wait(200), -1) << "still running";
  plugin.reset();  // waits 5 s, then kills
  EXPECT_FALSE(FileExists(socket)) << "the host removes the socket file a killed plugin left";
}

// The number of open descriptors of the kinds the host itself opens:
// pipes, process descriptors and /dev/null. (The gRPC library closes its
// connections in the background, so its sockets are not counted.)
int HostDescriptors() {
  int count = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char target[256];
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      // "." and ".." are directories, not links, so readlink fails on them and they are skipped.
      if (n <= 0) continue;
      // readlink does not write a terminating NUL; the view takes its length from the return
      // value.
      std::string_view t(target, static_cast<std::size_t>(n));
      // The descriptor opendir holds during the scan links to a directory, so it does not count
      // itself.
      if (t.starts_with("pipe:") || t == "anon_inode:[pidfd]" || t == "/dev/null") ++count;
    }
    ::closedir(d);
  }
  return count;
}

TEST_F(PluginProcessTest, RepeatedLaunchesLeaveNoDescriptorOpen) {
  // An ASSERT leaves only the lambda, and the plugin is destroyed when the lambda returns, so each
  // launch is fully cleaned up before the next one starts.
  auto launchAndUse = [&](bool tls) {
    LaunchOptions options = Options();
    options.mutualTls = tls;
    auto plugin = LaunchOrDie(options);
    ASSERT_NE(plugin, nullptr);
    plugin->StartStdioReader();
    EXPECT_TRUE(plugin->ListPlugins().has_value());
    EXPECT_TRUE(plugin->WaitForStdio(1, "fake stdout", 5000));
  };
  int before = HostDescriptors();
  // Runs with TLS, without, with, without. One descriptor leaked per launch would leave the count
  // 4 higher than before.
  for (int i = 0; i < 4; ++i) launchAndUse(i % 2 == 0);
  EXPECT_EQ(HostDescriptors(), before);
}

TEST_F(PluginProcessTest, SignalEndsThePluginWithItsNumber) {
  auto plugin = LaunchOrDie(Options());
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->Signal(SIGTERM), 0);
  // 128 + 15 = 143, the same form as for a plugin killed by the host.
  EXPECT_EQ(plugin->Wait(5000), 128 + SIGTERM);
}

// Covers three separate sources: the stdio stream, where 1 is stdout and 2 is stderr, the
// process's own stderr, and whatever it prints on its own stdout after the handshake line.
TEST_F(PluginProcessTest, CollectsStdioStreamStderrAndStrayStdout) {
  auto plugin = LaunchOrDie(Options("stdout-noise"));
  ASSERT_NE(plugin, nullptr);
  plugin->StartStdioReader();
  EXPECT_TRUE(plugin->WaitForStdio(1, "fake stdout\n", 5000)) << plugin->StdioText(1);
  EXPECT_TRUE(plugin->WaitForStdio(2, "fake stderr\n", 5000)) << plugin->StdioText(2);
  EXPECT_TRUE(plugin->WaitForStderr("\"@message\":\"plugin address\"", 5000));
  EXPECT_THAT(plugin->StderrText(), HasSubstr(plugin->GetHandshake().address));
  // Stray stdout arrives on its own schedule, so it is polled for up to 500 x 10 ms = 5 s. The
  // loop ends silently either way; the comparison below decides.
  for (int i = 0; i < 500 && plugin->StdoutAfterHandshake().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An exact match, so the handshake line must not show up in this text.
  EXPECT_EQ(plugin->StdoutAfterHandshake(), "noise\n");
}

TEST_F(PluginProcessTest, ExecuteFailureCarriesItsStack) {
  auto plugin = LaunchOrDie(Options());
  ASSERT_NE(plugin, nullptr);
  // The item text "fail" makes the fake return an error with a stack attached.
  auto failed = plugin->Execute(kPluginName, "fail", "{}");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(failed.error().error_message(), "fake failure");
  auto stacks = StackDetails(failed.error());
  ASSERT_TRUE(stacks.has_value()) << stacks.error().Text();
  // Fatal, because the element is indexed next; the same goes for the frame count below.
  ASSERT_EQ(stacks->size(), 1u);
  ASSERT_EQ((*stacks)[0].frames_size(), 1);
  EXPECT_EQ((*stacks)[0].frames(0).function(), "fake.Execute");
  EXPECT_EQ((*stacks)[0].frames(0).line(), 42);
}

}  // namespace
}  // namespace cbp::testhost
