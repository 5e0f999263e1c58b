/*
 * Checks Quote, which puts a string in double quotes with escapes, and Sprintf, which formats each
 * argument by its verb and type. A format string that does not fit its arguments yields a marker
 * inside the text, not a failure.
 */
#include "util/format.h"

#include <gtest/gtest.h>

namespace cbp {
namespace {

struct QuoteCase {
  std::string input;
  std::string want;
};

TEST(QuoteTest, EscapesLikeTheSystemMessages) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},          // printable UTF-8 stays
      {"\xff\xfe", R"("\xff\xfe")"},                  // invalid UTF-8 bytes
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},                // line separator
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // unprintable plane-14 tag
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.input), c.want) << "input: " << c.input;
  }
}

TEST(SprintfTest, Verbs) {
  EXPECT_EQ(Sprintf("%s and %d", "text", 42), "text and 42");
  EXPECT_EQ(Sprintf("%q", "x\"y"), R"("x\"y")");
  EXPECT_EQ(Sprintf("%t/%t", true, false), "true/false");
  EXPECT_EQ(Sprintf("%v %v %v", "t", -7, true), "t -7 true");
  EXPECT_EQ(Sprintf("%v", 1.5), "1.5");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  // The largest 64-bit value would print as -1 if it passed through a signed type.
  EXPECT_EQ(Sprintf("%d", std::uint64_t{18446744073709551615ull}), "18446744073709551615");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(Sprintf("%q", std::vector<std::string>{"a", "b"}), R"(["a" "b"])");
  std::string owned = "owned";
  std::string_view view = "view";
  EXPECT_EQ(Sprintf("%s %s", owned, view), "owned view");
}

// Each marker names the verb or the type and value at fault, so a message with a wrong format
// still shows its data.
TEST(SprintfTest, MismatchesKeepEveryValue) {
  EXPECT_EQ(Sprintf("%s %s", "one"), "one %!s(MISSING)");
  EXPECT_EQ(Sprintf("%s", "one", 2), "one%!(EXTRA int=2)");
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%t", 1), "%!t(int=1)");
  EXPECT_EQ(Sprintf("end %"), "end %!(NOVERB)");
}

}  // namespace
}  // namespace cbp
