/*
 * Checks percent-encoding for path segments and query values, and the decoder that undoes it. The
 * two parts differ in the space, which is %20 in a path and "+" in a query.
 */
#include "util/percent_encoding.h"

#include <gtest/gtest.h>

namespace cbp {
namespace {

struct EncodeCase {
  std::string text;
  UrlPart part;
  std::string want;
};

TEST(PercentEncodeTest, KeepsUnreservedAndEscapesTheRest) {
  const EncodeCase cases[] = {
      {"", UrlPart::kPathSegment, ""},
      {"AZaz09-._~", UrlPart::kPathSegment, "AZaz09-._~"},
      {"a b", UrlPart::kPathSegment, "a%20b"},
      {"a b", UrlPart::kQuery, "a+b"},
      {"a+b", UrlPart::kQuery, "a%2Bb"},
      {"x/y?z#w%", UrlPart::kPathSegment, "x%2Fy%3Fz%23w%25"},
      {"app=web,tier!=db", UrlPart::kQuery, "app%3Dweb%2Ctier%21%3Ddb"},
      {"caf\xc3\xa9", UrlPart::kQuery, "caf%C3%A9"},
      {std::string("\0\x7f", 2), UrlPart::kPathSegment, "%00%7F"},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that the function appends.
    std::string out = "prefix/";
    AppendPercentEncoded(out, c.text, c.part);
    EXPECT_EQ(out, "prefix/" + c.want) << c.text;
  }
}

// Decoding is a single pass: in "%%41" the first "%" has no two hex digits after it and stays,
// then %41 gives "A"; in "%2541" the "%" made from %25 is not read again.
TEST(PercentDecodeTest, DecodesWholeEscapesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"p%40ss%3Aword", "p@ss:word"},
      {"%c3%A9", "\xc3\xa9"},
      {"%00", std::string("\0", 1)},
      {"a+b", "a+b"},        // "+" is no space here
      {"100%", "100%"},      // no digits after "%"
      {"%4", "%4"},          // one digit
      {"%4g%zz", "%4g%zz"},  // not hex
      {"%%41", "%A"},
      {"%2541", "%41"},      // decoded once
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PercentDecode(in), want) << in;
}

TEST(PercentEncodingTest, DecodeUndoesEncodeOfEveryByte) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  std::string encoded;
  // The path form is needed here: a query's "+" for a space would come back as "+".
  AppendPercentEncoded(encoded, bytes, UrlPart::kPathSegment);
  EXPECT_EQ(PercentDecode(encoded), bytes);
}

}  // namespace
}  // namespace cbp
