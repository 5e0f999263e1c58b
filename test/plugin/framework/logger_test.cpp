/*
 * Pins down the plugin logger's output byte for byte, along with its levels, batching, failure
 * reports and command-line flags. Many of the tests capture descriptor 2, log through a
 * FieldLogger from NewPluginLogger and compare the JSON text read back. Others build a Logger on a
 * descriptor of their own: -1 to force failures, or a packet socket to count writes. The field
 * loggers derived from one another share a Logger, which holds the level threshold and the batch,
 * while each keeps its own fields.
 */
#include "plugin/framework/logger.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <iostream>
#include <sstream>
#include <thread>

#include "plugin/framework/log_flags.h"
#include "support/captured_fd.h"

namespace cbp {
namespace {

using cbp::testing::CapturedFd;

// Where this file's logging calls are reported.
std::string Here(int line) { return std::string(__FILE__) + ":" + std::to_string(line); }

// Kept out of line so that it has a stack frame of its own; the location test looks for this
// function's name in the logged line.
[[gnu::noinline]] Error FailingStep() { return Error::New("step failed"); }

// The logging call and __LINE__ have to stay on one source line in each lambda, or the returned
// number no longer matches the place the logger reports.
struct LineCase {
  std::string name;
  std::function<int(const FieldLogger&)> log;  // logs once, returns the call's line
  // Only the first LINE is replaced, so no key or message ahead of logSource may contain that
  // word.
  std::string want;                            // with LINE standing for the call's place
};

TEST(LoggerTest, WholeLinesByteForByte) {
  const LineCase cases[] = {
      {"info",
       [](const FieldLogger& l) { l.Info("Executing BackupClusterAction"); return __LINE__; },
       R"({"@level":"info","@logSourceSetBy":"plugin","@message":"Executing BackupClusterAction","level":"info","logSource":"LINE"})"},
      {"warning word differs from name",
       [](const FieldLogger& l) { l.Warnf("invalid backup approach %q", "x y"); return __LINE__; },
       R"({"@level":"warn","@logSourceSetBy":"plugin","@message":"invalid backup approach \"x y\"","level":"warning","logSource":"LINE"})"},
      {"error level",
       [](const FieldLogger& l) { l.Error("bad"); return __LINE__; },
       R"({"@level":"error","@logSourceSetBy":"plugin","@message":"bad","level":"error","logSource":"LINE"})"},
      {"line breaks and html characters stay on one line",
       [](const FieldLogger& l) { l.Info("a\nb <c> & \"d\"\t\\"); return __LINE__; },
       R"({"@level":"info","@logSourceSetBy":"plugin","@message":"a\nb \u003cc\u003e \u0026 \"d\"\t\\","level":"info","logSource":"LINE"})"},
      {"execute fields in key order",
       [](const FieldLogger& l) {
         // The fields go in with namespace first but come out sorted, cluster before level and
         // namespace last. Deriving sits on its own line, which shows that logSource names the
         // Infof call and not WithFields.
         const auto d = l.WithFields({{"namespace", std::string("ns1")}, {"cluster", std::string("c1")}});
         d.Infof("Backup approach: %s", "selective-backup"); return __LINE__;
       },
       R"({"@level":"info","@logSourceSetBy":"plugin","@message":"Backup approach: selective-backup","cluster":"c1","level":"info","logSource":"LINE","namespace":"ns1"})"},
      {"colliding caller fields move aside",
       [](const FieldLogger& l) {
         // A caller's key that clashes with one the logger reserves gets the prefix "fields." and
         // keeps its value and type. This holds for time too, although the line itself carries no
         // time key.
         const auto d = l.WithFields({{"level", std::string("mine")}, {"time", 5LL}, {"@message", true}});
         d.Info("m"); return __LINE__;
       },
       R"({"@level":"info","@logSourceSetBy":"plugin","@message":"m","fields.@message":true,"fields.level":"mine","fields.time":5,"level":"info","logSource":"LINE"})"},
      {"numbers and booleans",
       [](const FieldLogger& l) {
         const auto d = l.WithFields({{"n", -3LL}, {"f", 0.5}, {"ok", false}});
         d.Info("v"); return __LINE__;
       },
       R"({"@level":"info","@logSourceSetBy":"plugin","@message":"v","f":0.5,"level":"info","logSource":"LINE","n":-3,"ok":false})"},
      {"existing error.file is kept and no function added",
       [](const FieldLogger& l) {
         // The error does have a stack, yet a caller's own error.file wins, and error.function is
         // left out so that the two can't describe different places.
         const auto d = l.WithError(FailingStep()).WithField("error.file", std::string("mine.go:1"));
         d.Info("x"); return __LINE__;
       },
       R"({"@level":"info","@logSourceSetBy":"plugin","@message":"x","error":"step failed","error.file":"mine.go:1","level":"info","logSource":"LINE"})"},
      {"error without any stack adds no location",
       [](const FieldLogger& l) {
         // With record=false no stack is stored, and WithMessage adds only the "b: " text, so
         // there is nothing to take error.file from.
         const Error stackless = Error::Make("plain", nullptr, /*record=*/false, 0);
         l.WithError(Error::WithMessage(stackless, "b")).Info("y"); return __LINE__;
       },
       R"({"@level":"info","@logSourceSetBy":"plugin","@message":"y","error":"b: plain","level":"info","logSource":"LINE"})"},
  };
  for (const auto& c : cases) {
    CapturedFd out(2);
    const FieldLogger log = NewPluginLogger();
    const int line = c.log(log);
    std::string want = c.want;
    // Swaps the four characters of LINE for this file's path and the returned number. The newline
    // added below makes the comparison fail on a second line or a missing line end.
    want.replace(want.find("LINE"), 4, Here(line));
    EXPECT_EQ(out.Read(), want + "\n") << c.name;
  }
}

// The error text reads from the outermost message inwards, but the location has to be that of the
// error first created, not of the places that wrapped it.
TEST(LoggerTest, ErrorLocationComesFromTheInnermostStack) {
  CapturedFd out(2);
  const FieldLogger log = NewPluginLogger();
  const Error inner = FailingStep();
  const Error outer = Error::WithMessage(Error::Wrap(inner, "mid"), "top");
  log.WithError(outer).Error("failed");
  const std::string line = out.Read();
  EXPECT_NE(line.find(R"("error":"top: mid: step failed")"), std::string::npos) << line;
  const LocationInfo origin = GetFrameLocationInfo(inner.Stack().front());
  EXPECT_NE(line.find(R"("error.file":")" + origin.File + ":" + std::to_string(origin.Line) + "\""),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("error.function":")"), std::string::npos);
  EXPECT_NE(line.find("FailingStep"), std::string::npos) << line;
}

// The cut comes after the first src/plugin/framework/ in the path: the second case keeps its later
// repeat of that directory. A path without it is left whole.
TEST(LoggerTest, FrameworkPathsAreCutOthersStayWhole) {
  struct Case {
    std::string file;
    std::string want;
  } cases[] = {
      {"/build/src/plugin/framework/server.cpp", "server.cpp:7"},
      {"/x/src/plugin/framework/a/src/plugin/framework/b.cpp", "a/src/plugin/framework/b.cpp:7"},
      {"/build/src/plugin/backup/backup_cluster_action.cpp",
       "/build/src/plugin/backup/backup_cluster_action.cpp:7"},
  };
  for (const auto& c : cases) {
    LogEntry entry{Level::kInfo, "m", {}, c.file, 7};
    LogLocationHook("plugin").Fire(entry);
    EXPECT_EQ(std::get<std::string>(entry.fields["logSource"]), c.want);
    EXPECT_EQ(std::get<std::string>(entry.fields["@logSourceSetBy"]), "plugin");
  }
}

TEST(LoggerTest, LevelThreshold) {
  CapturedFd out(2);
  const FieldLogger log = NewPluginLogger();
  log.Debug("hidden");
  log.Tracef("hidden %d", 1);
  EXPECT_EQ(out.Read(), "");
  // The level is changed on the shared Logger, so the existing field logger follows it at once
  // without being created again.
  log.GetLogger()->SetLevel(Level::kDebug);
  log.Debug("shown");
  EXPECT_NE(out.Read().find(R"("@level":"debug")"), std::string::npos);
  log.GetLogger()->SetLevel(Level::kError);
  log.Info("hidden again");
  log.Warn("hidden too");
  // Each message that must be dropped contains "hidden", so this one search covers them together.
  EXPECT_EQ(out.Read().find("hidden"), std::string::npos);
}

TEST(LoggerTest, DerivingNeverChangesTheOrigin) {
  CapturedFd out(2);
  const FieldLogger base = NewPluginLogger();
  const FieldLogger a = base.WithField("namespace", std::string("ns1"));
  // Setting a key that is already there replaces its value in the new field logger only; a still
  // has ns1.
  const FieldLogger b = a.WithField("namespace", std::string("ns2")).WithField("x", 1LL);
  EXPECT_TRUE(base.GetFields().empty());
  EXPECT_EQ(a.GetFields().size(), 1u);
  EXPECT_EQ(std::get<std::string>(a.GetFields().at("namespace")), "ns1");
  EXPECT_EQ(std::get<std::string>(b.GetFields().at("namespace")), "ns2");
  // Hook fields never leak into the field logger that made the entry.
  a.WithError(FailingStep()).Info("one");
  a.Info("two");
  EXPECT_EQ(a.GetFields().size(), 1u);
  const std::string lines = out.Read();
  // Everything after the first line break. If there were none, npos + 1 wraps to 0 and the whole
  // text is searched, so the first line's error field would fail the test.
  const std::string second = lines.substr(lines.find('\n') + 1);
  EXPECT_EQ(second.find("error"), std::string::npos) << second;
}

// JSON has no form for NaN, so the entry is dropped and a report goes to descriptor 2. Had a write
// to -1 been tried as well, the report expected in the next test would appear too and break the
// exact match.
TEST(LoggerTest, UnencodableFieldReportsAndWritesNothing) {
  CapturedFd err(2);
  auto logger = std::make_shared<Logger>(-1);  // output never reached
  FieldLogger log(logger);
  log.WithField("ratio", std::nan("")).Info("x");
  EXPECT_EQ(err.Read(),
            "Failed to obtain reader, failed to marshal fields to JSON, json: unsupported value: "
            "NaN\n");
}

TEST(LoggerTest, FailedWriteIsReported) {
  CapturedFd err(2);
  FieldLogger log(std::make_shared<Logger>(-1));
  log.Info("lost");
  EXPECT_EQ(err.Read(), "Failed to write to log, write fd -1: bad file descriptor\n");
}

TEST(LoggerTest, LinesStillReachDescriptorTwoAfterStreamsAreRedirected) {
  CapturedFd fd2(2);
  const FieldLogger log = NewPluginLogger();
  // Redirect what code writes through the C and C++ standard streams.
  std::ostringstream captured;
  // The stream buffers have to be put back before captured is destroyed, or std::cerr and
  // std::cout would keep pointers into a dead object.
  std::streambuf* savedCerr = std::cerr.rdbuf(captured.rdbuf());
  std::streambuf* savedCout = std::cout.rdbuf(captured.rdbuf());
  FILE* savedStderr = stderr;
  FILE* sink = std::tmpfile();
  // Assigning to stderr works with glibc, where it is an ordinary variable. It is restored before
  // sink is closed, so that it never points at a closed file.
  stderr = sink;
  std::cerr << "program text";
  log.Info("after redirect");
  stderr = savedStderr;
  std::fclose(sink);
  std::cerr.rdbuf(savedCerr);
  std::cout.rdbuf(savedCout);
  const std::string seen = fd2.Read();
  EXPECT_NE(seen.find(R"("@message":"after redirect")"), std::string::npos);
  EXPECT_EQ(seen.find("program text"), std::string::npos);
}

// Four threads write 50 lines each through one logger, 200 in all. A line cut into by another
// would not start with { and end with }, or would change the count.
TEST(LoggerTest, ConcurrentLinesNeverInterleave) {
  CapturedFd out(2);
  const FieldLogger log = NewPluginLogger();
  const std::string big(2000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) log.Info(big);
    });
  }
  for (auto& t : threads) t.join();
  std::istringstream lines(out.Read());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_EQ(line.front(), '{');
    EXPECT_EQ(line.back(), '}');
  }
  EXPECT_EQ(count, 200);
}

// Batched writes, read from a packet socket so that each write shows as
// one packet: lines wait for the end of the call, an error, a full batch
// or the batch delay, and come out in order, many to a write.
TEST(LoggerTest, BatchedLinesGoOutTogetherInOrder) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  // Waits up to timeoutMs for the first packet, then takes only what is already queued. With 0 it
  // shows what has been written by now, without giving the batch delay time to pass.
  auto packets = [&](int timeoutMs) {
    std::vector<std::string> got;
    // A packet socket discards what doesn't fit the receive buffer, hence the generous size.
    std::string buf(1 << 20, '\0');
    pollfd p{fds[1], POLLIN, 0};
    while (poll(&p, 1, timeoutMs) > 0) {
      const ssize_t n = recv(fds[1], buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got.emplace_back(buf.data(), static_cast<std::size_t>(n));
      timeoutMs = 0;
    }
    return got;
  };
  auto messages = [](const std::string& packet) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = packet.find("\"@message\":\"", at)) != std::string::npos) {
      // Skips the 12 characters of the key, colon and opening quote. The value is read up to the
      // next quote, so this suits only messages without escaped quotes.
      at += 12;
      out.push_back(packet.substr(at, packet.find('"', at) - at));
    }
    return out;
  };
  using Lines = std::vector<std::string>;
  {
    auto logger = std::make_shared<Logger>(fds[0]);
    logger->BatchWrites();
    const FieldLogger log(logger);
    log.Info("one");
    log.Info("two");
    log.Warn("three");
    EXPECT_TRUE(packets(0).empty()) << "held until the call ends";
    FlushLogs();  // the end of a call
    auto got = packets(0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(messages(got[0]), (Lines{"one", "two", "three"}));

    log.Info("before the error");
    log.Error("the error");
    got = packets(0);
    ASSERT_EQ(got.size(), 1u) << "an error goes out at once, with what came before";
    EXPECT_EQ(messages(got[0]), (Lines{"before the error", "the error"}));

    log.Info("late");
    got = packets(1000);
    ASSERT_EQ(got.size(), 1u) << "out after the batch delay, without a flush";
    EXPECT_EQ(messages(got[0]), Lines{"late"});

    // Four messages of a quarter batch each, plus the JSON around them, pass the limit on the
    // fourth call; three of them stay below it.
    const std::string big(kLogBatchBytes / 4, 'x');
    for (int k = 0; k < 4; ++k) log.Info(big);
    got = packets(0);
    ASSERT_EQ(got.size(), 1u) << "a full batch goes out at once";
    EXPECT_EQ(messages(got[0]).size(), 4u);

    // Left unflushed on purpose: the end of the block releases the Logger, which has to write this
    // line while fds[0] is still open.
    log.Info("last");
  }
  auto got = packets(0);
  ASSERT_EQ(got.size(), 1u) << "a logger that goes writes what it holds";
  EXPECT_EQ(messages(got[0]), Lines{"last"});
  close(fds[0]);
  close(fds[1]);
}

// Set is strict and takes only the listed spellings, while ParseLevel ignores case and also
// accepts warn. So "DEBUG" and "warn" fail as flag values but parse as levels.
TEST(LogFlagsTest, LevelFlagSetAndParse) {
  LevelFlag flag;
  EXPECT_EQ(flag.Enum().String(), "info");
  EXPECT_EQ(flag.DefaultLevel(), Level::kInfo);
  EXPECT_EQ(flag.Enum().AllowedValues(),
            (std::vector<std::string>{"trace", "debug", "info", "warning", "error", "fatal", "panic"}));
  struct Case {
    std::string value;
    bool accepted;
  } cases[] = {{"debug", true}, {"warning", true}, {"DEBUG", false}, {"warn", false}, {"", false}};
  for (const auto& c : cases) {
    LevelFlag f;
    const Status set = f.Enum().Set(c.value);
    EXPECT_EQ(set.has_value(), c.accepted) << c.value;
    if (!set) {
      EXPECT_EQ(set.error().Text(), "invalid value: " + Quote(c.value));
    }
  }
  struct ParseCase {
    std::string text;
    Level want;
  } parses[] = {{"info", Level::kInfo}, {"DEBUG", Level::kDebug}, {"Warn", Level::kWarning},
                {"warning", Level::kWarning}, {"trace", Level::kTrace}, {"panic", Level::kPanic}};
  for (const auto& p : parses) EXPECT_EQ(ParseLevel(p.text).value(), p.want) << p.text;
  EXPECT_FALSE(ParseLevel("loud").has_value());
}

TEST(LogFlagsTest, UnreadableLevelIsReportedAndDefaultUsed) {
  // A value that passed no Set check (for example one read back from an
  // older configuration) falls back to info with an error line.
  CapturedFd out(2);
  const FieldLogger log = NewPluginLogger();
  // An enum whose only allowed value is the bad one; assigning it over the flag's own gets "loud"
  // past the check in Set.
  EnumValue loose({"loud"}, "loud");
  LevelFlag flag;
  flag.Enum() = loose;
  EXPECT_EQ(flag.Parse(log), Level::kInfo);
  EXPECT_NE(out.Read().find(R"("@message":"log-level flag has invalid value LOUD")"),
            std::string::npos);
}

TEST(LogFlagsTest, FormatFlagDefaults) {
  FormatFlag flag;
  EXPECT_EQ(flag.Enum().String(), "text");
  EXPECT_TRUE(flag.Enum().Set("json").has_value());
  EXPECT_FALSE(flag.Enum().Set("yaml").has_value());
}

}  // namespace
}  // namespace cbp
