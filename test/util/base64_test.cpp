#include "util/base64.h"

#include <gtest/gtest.h>

namespace cbp {
namespace {

// The forms the system uses: kubeconfig data (padded, maybe wrapped in
// lines), the handshake line's certificate (unpadded) and continue tokens
// (URL-safe, unpadded, strict).
constexpr Base64Options kPadded{};
constexpr Base64Options kWrapped{.skipLineBreaks = true};
constexpr Base64Options kUnpadded{.padding = Base64Padding::kWithout};
constexpr Base64Options kUrl{.alphabet = Base64Alphabet::kUrlSafe,
                             .padding = Base64Padding::kWithout};
constexpr Base64Options kUrlStrict{.alphabet = Base64Alphabet::kUrlSafe,
                                   .padding = Base64Padding::kWithout,
                                   .strict = true};

struct EncodeCase {
  std::string data;
  Base64Options options;
  std::string want;
};

TEST(EncodeBase64Test, EachAlphabetWithAndWithoutPadding) {
  const EncodeCase cases[] = {
      {"", kUnpadded, ""},
      {"f", kUnpadded, "Zg"},
      {"fo", kUnpadded, "Zm8"},
      {"foo", kUnpadded, "Zm9v"},
      {"foob", kUnpadded, "Zm9vYg"},
      {"fooba", kUnpadded, "Zm9vYmE"},
      {"foobar", kUnpadded, "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), kUnpadded, "+/+/"},
      {std::string("\0\0", 2), kUnpadded, "AAA"},
      {"", kPadded, ""},
      {"f", kPadded, "Zg=="},
      {"fo", kPadded, "Zm8="},
      {"foo", kPadded, "Zm9v"},
      {"us@er:p:ss", kPadded, "dXNAZXI6cDpzcw=="},
      {std::string("\xfb\xff\xbf", 3), kUrl, "-_-_"},
      {std::string("\xfb\xff", 2), kUrl, "-_8"},
      {std::string("\xfb\xff", 2), {.alphabet = Base64Alphabet::kUrlSafe}, "-_8="},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeBase64(c.data, c.options), c.want) << c.want;
}

struct DecodeCase {
  std::string text;
  Base64Options options;
  std::string want;
};

TEST(DecodeBase64Test, DecodesEachForm) {
  const DecodeCase cases[] = {
      // Padding optional, but exact where present.
      {"", kUnpadded, ""},
      {"Zg==", kUnpadded, "f"},
      {"Zg", kUnpadded, "f"},
      {"Zm8=", kUnpadded, "fo"},
      {"Zm8", kUnpadded, "fo"},
      {"Zm9v", kUnpadded, "foo"},
      {"Zm9vYg==", kUnpadded, "foob"},
      {"Zm9vYg", kUnpadded, "foob"},
      {"+/8A", kUnpadded, std::string("\xfb\xff\x00", 3)},
      {"Zh", kUnpadded, "f"},  // unused bits are ignored unless strict
      // Padding required; line breaks skipped where asked.
      {"Zm9vYmFy", kPadded, "foobar"},
      {"Zm9vYg==", kPadded, "foob"},
      {"Zm9v\r\nYmE=\n", kWrapped, "fooba"},
      {"Zg=\n=", kWrapped, "f"},
      {"Zh==", kPadded, "f"},
      // URL-safe alphabet.
      {"-_8", kUrl, std::string("\xfb\xff", 2)},
      {"-_8", kUrlStrict, std::string("\xfb\xff", 2)},
      {"-_8=", kUrlStrict, std::string("\xfb\xff", 2)},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.text, c.options);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

struct RefuseCase {
  std::string text;
  Base64Options options;
  int badByte;  // the offset the error names
};

TEST(DecodeBase64Test, RefusesMalformedTextNamingTheOffset) {
  const RefuseCase cases[] = {
      {"Z", kUnpadded, 1},         // a lone character cannot hold a byte
      {"Zm9vY", kUnpadded, 5},     // same, after a full group
      {"Zg=", kUnpadded, 3},       // padding that does not complete the group
      {"Zg===", kUnpadded, 4},     // too much padding
      {"Zm9v====", kUnpadded, 4},  // padding after a full group
      {"Zg==Zg==", kUnpadded, 4},  // padding in the middle
      {"Zm9v\n", kUnpadded, 4},    // line breaks only where asked for
      {"Zm-_", kUnpadded, 2},      // URL alphabet
      {"Zg", kPadded, 2},          // padding missing
      {"Zm9vYg", kWrapped, 6},
      {"Zm9v\nZ", kWrapped, 6},
      {"Zm9v\n=", kWrapped, 5},
      {"Zm9v*", kWrapped, 4},
      {"+/8A", kUrl, 0},           // standard alphabet
      {"Zh", kUrlStrict, 1},       // stray bits in the last character
      {"Zm9", kUrlStrict, 2},
      {"Zh==", {.strict = true}, 1},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.text, c.options);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Text(), "illegal base64 data at input byte " + std::to_string(c.badByte))
        << c.text;
  }
}

TEST(Base64Test, RoundTripsEveryLengthRemainderInEachForm) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (std::size_t len = 0; len < 7; ++len) {
    const std::string input = bytes.substr(250 - len, len);
    for (const Base64Options& options : {kPadded, kUnpadded, kUrlStrict}) {
      auto got = DecodeBase64(EncodeBase64(input, options), options);
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, input) << "length " << len;
    }
  }
  // Every byte value survives, in both alphabets.
  for (const Base64Options& options : {kPadded, kUrl}) {
    EXPECT_EQ(DecodeBase64(EncodeBase64(bytes, options), options).value_or("?"), bytes);
  }
}

}  // namespace
}  // namespace cbp
