#include "test_host/handshake.h"

#include <gtest/gtest.h>

namespace cbp::testhost {
namespace {

TEST(ParseHandshakeLineTest, ReadsSixAndSevenFieldLines) {
  auto plain = ParseHandshakeLine("1|2|unix|/tmp/plugin42|grpc|");
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(plain->raw, "1|2|unix|/tmp/plugin42|grpc|");
  EXPECT_EQ(plain->coreVersion, 1);
  EXPECT_EQ(plain->appVersion, 2);
  EXPECT_EQ(plain->network, "unix");
  EXPECT_EQ(plain->address, "/tmp/plugin42");
  EXPECT_EQ(plain->protocol, "grpc");
  EXPECT_EQ(plain->serverCertB64, "");
  EXPECT_FALSE(plain->multiplexed);

  auto muxed = ParseHandshakeLine("1|2|unix|/tmp/plugin42|grpc|Zm9vYg|true");
  ASSERT_TRUE(muxed.has_value()) << muxed.error().Text();
  EXPECT_EQ(muxed->serverCertB64, "Zm9vYg");
  EXPECT_TRUE(muxed->multiplexed);

  auto notTrue = ParseHandshakeLine("1|2|unix|/tmp/plugin42|grpc||false");
  ASSERT_TRUE(notTrue.has_value());
  EXPECT_FALSE(notTrue->multiplexed);
}

TEST(ParseHandshakeLineTest, RefusesLinesTheHostCannotUse) {
  struct Case {
    const char* line;
    const char* reason;  // part of the error text
  };
  const Case cases[] = {
      {"1|2|unix|/tmp/p|grpc", "5 fields"},
      {"1|2|unix|/tmp/p|grpc||true|x", "8 fields"},
      {"", "1 fields"},
      {"2|2|unix|/tmp/p|grpc|", "core protocol version 2"},
      {"x|2|unix|/tmp/p|grpc|", "core protocol version \"x\""},
      {"1||unix|/tmp/p|grpc|", "application protocol version \"\""},
      {"1|2a|unix|/tmp/p|grpc|", "application protocol version \"2a\""},
      {"1|2|tcp|127.0.0.1:1|grpc|", "network \"tcp\""},
      {"1|2|unix||grpc|", "empty address"},
      {"1|2|unix|/tmp/p|netrpc|", "protocol \"netrpc\""},
      {"1|2|unix|/tmp/p|grpc|not*base64", "server certificate"},
      {"1|2|unix|/tmp/p|grpc|\r", "server certificate"},
  };
  for (const auto& c : cases) {
    auto got = ParseHandshakeLine(c.line);
    ASSERT_FALSE(got.has_value()) << c.line;
    EXPECT_NE(got.error().Text().find(c.reason), std::string::npos)
        << c.line << ": " << got.error().Text();
  }
}

}  // namespace
}  // namespace cbp::testhost
