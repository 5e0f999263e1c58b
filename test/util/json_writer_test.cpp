#include "util/json_writer.h"

#include <gtest/gtest.h>

namespace cbp {
namespace {

std::string JsonString(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

TEST(AppendJsonStringTest, EscapesToOneHtmlSafeLine) {
  // The literal "\xff""a\xc0\x80" is split because "a" is a hex digit and would otherwise be read
  // as part of the \xff escape.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\b\f\v\a", R"("\u0008\u000c\u000b\u0007")"},  // no short forms but \n \r \t
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x7f", "\"\x7f\""},                             // DEL stays
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xc2\x85\xef\xbb\xbf", "\"\xc2\x85\xef\xbb\xbf\""},  // other controls stay as UTF-8
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xff""a\xc0\x80", R"("\ufffda\ufffd\ufffd")"},  // invalid and overlong bytes
      {"\xe2\x82", R"("\ufffd\ufffd")"},                 // cut short
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(JsonString(in), want) << "input: " << in;
}

TEST(AppendJsonStringTest, Appends) {
  std::string out = "{\"k\":";
  AppendJsonString(out, "v");
  EXPECT_EQ(out, R"({"k":"v")");
}

}  // namespace
}  // namespace cbp
