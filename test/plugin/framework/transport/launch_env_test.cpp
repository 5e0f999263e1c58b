/*
 * Covers the small decisions a plugin makes from its launch environment: protocol version,
 * multiplexing, magic cookie and socket directory, and then the handshake line that reports the
 * outcome. The functions take plain values rather than reading the environment, so tables of
 * inputs and expected results are enough.
 */
#include "plugin/framework/transport/launch_env.h"

#include <gtest/gtest.h>

#include "plugin/framework/transport/handshake_line.h"

namespace cbp {
namespace {

// With host "3,5" and offered {2, 5, 3}, both 3 and 5 are shared and 5 wins. With host "7" and
// offered {4, 2, 3} nothing is shared, so the lowest offered, 2, is the answer. Pieces that are
// not integers add a report line and do not stop the negotiation.
TEST(VersionNegotiationTest, AnswersTheHighestSharedVersionElseTheLowestOffered) {
  struct Case {
    std::string name;
    std::string host;
    std::vector<int> offered;
    int want;
    std::string wantReport;
  };
  const Case cases[] = {
      {"host sends nothing", "", {2}, 2, ""},
      {"host offers only 1", "1", {2}, 2, ""},
      {"host offers 2", "2", {2}, 2, ""},
      {"host list in any order", "3,1,2", {2}, 2, ""},
      {"signs are numbers", "+2,-1", {2}, 2, ""},
      {"piece that is no number", "2,x", {2}, 2, "server sent invalid plugin version \"x\"\n"},
      {"every bad piece reported on a line of its own", "x,,1 ", {2}, 2,
       "server sent invalid plugin version \"x\"\n"
       "server sent invalid plugin version \"\"\n"
       "server sent invalid plugin version \"1 \"\n"},
      {"too large for an integer", "99999999999999999999", {2}, 2,
       "server sent invalid plugin version \"99999999999999999999\"\n"},
      {"bare sign", "-", {2}, 2, "server sent invalid plugin version \"-\"\n"},
      {"escapes in the report", "a\"b\n", {2}, 2,
       R"(server sent invalid plugin version "a\"b\n")" "\n"},
      {"highest shared of several", "3,5", {2, 5, 3}, 5, ""},
      {"none shared: lowest offered", "7", {4, 2, 3}, 2, ""},
  };
  for (const Case& c : cases) {
    // A fresh string per case, so the comparison sees the lines of this call alone.
    std::string report;
    EXPECT_EQ(NegotiateVersion(c.host, c.offered, report), c.want) << c.name;
    EXPECT_EQ(report, c.wantReport) << c.name;
  }
}

// The two questions are separate: "yes" does not enable multiplexing but still asks for the extra
// handshake field. Only an empty value leaves the field out. Case matters beyond the listed
// spellings, so "tRUE" is off.
TEST(MultiplexFlagTest, OnlyTrueWordsSwitchItOnButAnyValueAddsTheField) {
  struct Case {
    std::string value;
    bool enabled;
    bool field;
  };
  const Case cases[] = {
      {"1", true, true},      {"t", true, true},      {"T", true, true},
      {"TRUE", true, true},   {"true", true, true},   {"True", true, true},
      {"0", false, true},     {"f", false, true},     {"false", false, true},
      {"FALSE", false, true}, {"yes", false, true},   {"tRUE", false, true},
      {" true", false, true}, {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MultiplexEnabled(c.value), c.enabled) << '"' << c.value << '"';
    EXPECT_EQ(MultiplexFieldRequested(c.value), c.field) << '"' << c.value << '"';
  }
}

// The wrong values differ in case, length or surrounding spaces, so trimming or prefix matching
// would be caught.
TEST(CookieTest, OnlyTheExactValueMatches) {
  EXPECT_TRUE(CookieMatches("hello", "hello"));
  for (const char* wrong : {"", "HELLO", "Hello", "hello ", "hell", "hello!", " hello"}) {
    EXPECT_FALSE(CookieMatches(wrong, "hello")) << wrong;
  }
}

// The first non-empty argument wins, and an empty string counts as not set.
TEST(SocketDirectoryTest, SocketDirThenTmpdirThenTmp) {
  EXPECT_EQ(SocketDirectory("/run/sock", "/var/tmp"), "/run/sock");
  EXPECT_EQ(SocketDirectory("", "/var/tmp"), "/var/tmp");
  EXPECT_EQ(SocketDirectory("", ""), "/tmp");
}

// The same line grows step by step. Without a certificate its field stays empty, but the bar
// before it remains, so the positions of the fields do not shift.
TEST(HandshakeLineTest, FieldsInOrderWithOptionalCertificateAndMultiplexField) {
  HandshakeLine line;
  line.appVersion = 2;
  line.address = "/tmp/plugin42";
  EXPECT_EQ(FormatHandshakeLine(line), "1|2|unix|/tmp/plugin42|grpc|\n");
  // Four bytes encode to "Zm9vYg==" in base64; the line carries it without the padding.
  line.serverCertDer = "foob";
  EXPECT_EQ(FormatHandshakeLine(line), "1|2|unix|/tmp/plugin42|grpc|Zm9vYg\n");
  // The field adds a seventh part after one more bar; while it is off, the bar is absent too.
  line.multiplexField = true;
  EXPECT_EQ(FormatHandshakeLine(line), "1|2|unix|/tmp/plugin42|grpc|Zm9vYg|true\n");
}

}  // namespace
}  // namespace cbp
