/*
 * Checks the transport's JSON log lines in three steps: the timestamp alone, a whole formatted
 * line, and the bytes a logger sends to a descriptor. The first two pass in a fixed instant and
 * pin the TZ variable for a scope, so their expected text is compared exactly. The last one writes
 * through a real pipe with timestamps it does not choose, so it matches them by pattern.
 */
#include "plugin/framework/transport/transport_logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace cbp {
namespace {

using std::chrono::system_clock;

// Sets the local time zone for the life of the object.
class ScopedTimeZone {
 public:
  // The old value is copied into a string before setenv, because the pointer from getenv may not
  // survive a change to the environment. tzset makes the C library read TZ again.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty means TZ was not set at all, which the destructor restores with unsetenv rather than
  // with an empty value.
  std::optional<std::string> saved_;
};

// 2024-05-01T10:20:30.123456Z
const system_clock::time_point kWhen =
    system_clock::from_time_t(1714558830) + std::chrono::microseconds(123456);

TEST(TransportTimestampTest, LocalTimeWithMicrosecondsAndOffset) {
  struct Case {
    const char* tz;
    system_clock::time_point t;
    std::string want;
  };
  // POSIX zone strings count hours west as positive, so EST5 turns 10:20 into 05:20 and prints
  // -05:00. A zero offset prints as Z, and 5 microseconds are padded to 000005. One microsecond
  // before the epoch must round down to second -1 with fraction 999999, not to second 0 with a
  // negative fraction.
  const Case cases[] = {
      {"UTC", kWhen, "2024-05-01T10:20:30.123456Z"},
      {"EST5", kWhen, "2024-05-01T05:20:30.123456-05:00"},
      {"IST-5:30", kWhen, "2024-05-01T15:50:30.123456+05:30"},
      {"UTC", system_clock::from_time_t(1714558830) + std::chrono::microseconds(5),
       "2024-05-01T10:20:30.000005Z"},
      {"UTC", system_clock::from_time_t(0) - std::chrono::microseconds(1),
       "1969-12-31T23:59:59.999999Z"},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(FormatLocalTimestamp(c.t), c.want) << c.tz;
  }
}

TEST(TransportLineTest, WholeLinesByteForByte) {
  ScopedTimeZone zone("UTC");
  struct Case {
    std::string name;
    TransportLevel level;
    std::string message;
    std::string module;
    Fields fields;
    std::string want;
  };
  // In the last case '1' (0x31) sorts before '@' (0x40) and 'Z' (0x5A) after it. The caller's own
  // "@level" field loses to the line's level, so "mine" does not appear.
  const Case cases[] = {
      {"debug with fields in key order", TransportLevel::kDebug, "plugin address", "",
       {{"network", std::string("unix")}, {"address", std::string("/tmp/plugin1")}},
       R"({"@level":"debug","@message":"plugin address","@timestamp":"2024-05-01T10:20:30.123456Z","address":"/tmp/plugin1","network":"unix"})"},
      {"trace with a number", TransportLevel::kTrace, "plugin received interrupt signal, ignoring", "",
       {{"count", 3LL}},
       R"({"@level":"trace","@message":"plugin received interrupt signal, ignoring","@timestamp":"2024-05-01T10:20:30.123456Z","count":3})"},
      {"error written as its text", TransportLevel::kError, "plugin init error", "",
       {{"error", Error::New("failed to find gid from \"x\": unknown group x")}},
       R"({"@level":"error","@message":"plugin init error","@timestamp":"2024-05-01T10:20:30.123456Z","error":"failed to find gid from \"x\": unknown group x"})"},
      {"warn word, html characters escaped", TransportLevel::kWarn, "a <b> & c\nd", "",
       {{"err", std::string("<&>")}},
       R"({"@level":"warn","@message":"a \u003cb\u003e \u0026 c\nd","@timestamp":"2024-05-01T10:20:30.123456Z","err":"\u003c\u0026\u003e"})"},
      {"module key of the multiplexing layer", TransportLevel::kInfo, "m", "mux", {},
       R"({"@level":"info","@message":"m","@module":"mux","@timestamp":"2024-05-01T10:20:30.123456Z"})"},
      {"keys sort by bytes, before and after @", TransportLevel::kInfo, "m", "",
       {{"1st", true}, {"Zed", 0.5}, {"@level", std::string("mine")}},
       R"({"1st":true,"@level":"info","@message":"m","@timestamp":"2024-05-01T10:20:30.123456Z","Zed":0.5})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatTransportLine(c.level, c.message, c.module, c.fields, kWhen), c.want + "\n")
        << c.name;
  }
}

TEST(TransportLoggerTest, WritesOneLinePerEntryToItsDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const TransportLogger log(fds[1]);
  log.Trace("first", {{"count", 1LL}});
  log.Named("mux").Debug("second");
  ::close(fds[1]);
  // The write end is closed by now, so read returns 0 once both lines are drained. If it were
  // still open, the loop would block.
  std::string out;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  const std::string ts = R"re("@timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(Z|[+-]\d\d:\d\d)")re";
  // regex_match must cover the whole output, so a stray byte or a third line fails the test.
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(\{"@level":"trace","@message":"first",)" + ts + R"(,"count":1\}\n)" +
                      R"(\{"@level":"debug","@message":"second","@module":"mux",)" + ts + R"(\}\n)")))
      << out;
}

}  // namespace
}  // namespace cbp
