/*
 * Checks TrimSpace, which strips ASCII white space from both ends and leaves inner space alone,
 * and HexValue, which maps a hex digit to 0..15.
 */
#include "util/text.h"

#include <gtest/gtest.h>

namespace cbp {
namespace {

TEST(TrimSpaceTest, CutsWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"token", "token"},
      {"  token\n", "token"},
      {"\ttwo words \r\n", "two words"},
      {"a \n b", "a \n b"},
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},  // NUL is no space
      {"\xc2\xa0x", "\xc2\xa0x"},                          // nor is a non-ASCII space
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << "input: " << in;
}

TEST(HexValueTest, DigitsOfEitherCaseElseMinusOne) {
  // The -1 rows include the direct neighbours of the digit ranges, such as '/' and ':' around 0-9,
  // plus '\xff', which is negative where char is signed.
  const std::pair<char, int> cases[] = {
      {'0', 0}, {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
      {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1},
      {' ', -1}, {'\0', -1}, {'\xff', -1},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(HexValue(c), want) << "char " << int(c);
  static_assert(HexValue('c') == 12, "usable in constant expressions");
}

}  // namespace
}  // namespace cbp
