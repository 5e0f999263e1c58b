#include "test_host/base64.h"

#include <gtest/gtest.h>

namespace cbp::testhost {
namespace {

struct DecodeCase {
  std::string text;
  std::string want;
};

TEST(DecodeBase64Test, DecodesWithAndWithoutPadding) {
  const DecodeCase cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zg", "f"},
      {"Zm8=", "fo"},
      {"Zm8", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYg", "foob"},
      {"+/8A", std::string("\xfb\xff\x00", 3)},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(DecodeBase64Test, RefusesMalformedText) {
  const std::string cases[] = {
      "Z",         // a lone character cannot hold a byte
      "Zm9vY",     // same, after a full group
      "Zg=",       // padding that does not complete the group
      "Zg===",     // too much padding
      "Zm9v====",  // padding after a full group
      "Zg==Zg==",  // padding in the middle
      "Zm9v\n",    // line breaks are not part of the line's field
      "Zm-_",      // URL alphabet
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(DecodeBase64(text).has_value()) << text;
  }
}

TEST(DecodeBase64Test, RoundTripsEveryLengthRemainder) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (std::size_t len = 0; len < 7; ++len) {
    std::string input = bytes.substr(250 - len, len);
    for (bool pad : {false, true}) {
      auto got = DecodeBase64(EncodeBase64(input, pad));
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, input) << "length " << len << " pad " << pad;
    }
  }
  EXPECT_EQ(EncodeBase64("f", false), "Zg");
  EXPECT_EQ(EncodeBase64("f", true), "Zg==");
}

}  // namespace
}  // namespace cbp::testhost
