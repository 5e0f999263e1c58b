/*
 * Pins down how YAML text becomes JSON: which scalars turn into numbers, booleans or nulls, which
 * stay strings, and how document boundaries, anchors and mapping keys behave. A table of scalars
 * drives one parameterized test, and two further tests feed in whole streams. The input is
 * in-memory text given to ParseYamlDocuments, so no file is opened.
 */
#include "fake_apiserver/yaml_json.h"

#include <gtest/gtest.h>

namespace cbp::fake {
namespace {

using Json = nlohmann::ordered_json;

struct ScalarCase {
  std::string yaml;  // the value after "v: "
  Json expected;
};

class ScalarTypingTest : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(ScalarTypingTest, TypesPlainScalarsOnly) {
  auto docs = ParseYamlDocuments("v: " + GetParam().yaml + "\n", "test");
  ASSERT_TRUE(docs) << docs.error().Text();
  ASSERT_EQ(docs->size(), 1u);
  const Json& v = (*docs)[0]["v"];
  EXPECT_EQ(v, GetParam().expected) << GetParam().yaml << " became " << v.dump();
  // nlohmann::json compares numbers by value across types, so 1 == 1.0 passes the check above.
  // Comparing the types as well tells signed, unsigned and floating-point results apart.
  EXPECT_EQ(v.type(), GetParam().expected.type()) << GetParam().yaml;
}

INSTANTIATE_TEST_SUITE_P(
    Core, ScalarTypingTest,
    ::testing::Values(
        ScalarCase{"3", 3}, ScalarCase{"-3", -3}, ScalarCase{"+7", 7},
        ScalarCase{"9223372036854775808", Json(9223372036854775808ull)},
        ScalarCase{"0x1F", Json(31u)}, ScalarCase{"0o17", Json(15u)},
        ScalarCase{"0.5", 0.5}, ScalarCase{".5", 0.5}, ScalarCase{"1.", 1.0},
        ScalarCase{"1e3", 1000.0}, ScalarCase{"-2.5E-1", -0.25},
        ScalarCase{"true", true}, ScalarCase{"False", false}, ScalarCase{"~", nullptr},
        ScalarCase{"null", nullptr}, ScalarCase{"", nullptr},
        // Not numbers, booleans or nulls in the core schema: strings.
        ScalarCase{"1e", "1e"}, ScalarCase{"1.2.3", "1.2.3"}, ScalarCase{"12abc", "12abc"},
        ScalarCase{"0x", "0x"}, ScalarCase{"0xZZ", "0xZZ"}, ScalarCase{".inf", ".inf"},
        ScalarCase{"yes", "yes"}, ScalarCase{"on", "on"}, ScalarCase{"-x", "-x"},
        ScalarCase{"'3'", "3"}, ScalarCase{"\"true\"", "true"}, ScalarCase{"!!str 5", "5"},
        ScalarCase{"|\n  text", "text\n"}));

TEST(YamlDocumentsTest, SkipsEmptyDocumentsAndReportsLines) {
  auto docs = ParseYamlDocuments("---\n---\na: 1\n---\n# only a comment\n---\nb: [x, {c: d}]\n",
                                 "file.yaml");
  ASSERT_TRUE(docs) << docs.error().Text();
  // Four markers open four documents; the bare first one and the comment-only third one are
  // dropped, which leaves a and b.
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[1]["b"][1]["c"], "d");

  auto bad = ParseYamlDocuments("a: 1\nb: [\n", "file.yaml");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("file.yaml: line"), std::string::npos) << bad.error().Text();
  // YAML allows a sequence as a key, but a JSON object cannot hold one, so it has to be an error.
  auto complexKey = ParseYamlDocuments("? [a, b]\n: 1\n", "file.yaml");
  EXPECT_FALSE(complexKey);
}

TEST(YamlDocumentsTest, ExpandsAnchorsAndKeepsKeysAsText) {
  auto docs = ParseYamlDocuments(
      "base: &b {x: 1, list: [a, &n 2]}\ncopy: *b\nnum: *n\ntrue: yes\n1: one\n", "f");
  ASSERT_TRUE(docs) << docs.error().Text();
  const Json& d = (*docs)[0];
  EXPECT_EQ(d["copy"], d["base"]);
  EXPECT_EQ(d["copy"]["list"][1], 2);
  EXPECT_EQ(d["num"], 2);
  // As a value, true would be a boolean; as a key it keeps its spelling.
  EXPECT_EQ(d["true"], "yes");
  EXPECT_EQ(d["1"], "one");
  // Anchors belong to their document.
  EXPECT_FALSE(ParseYamlDocuments("a: &x 1\n---\nb: *x\n", "f"));
}

}  // namespace
}  // namespace cbp::fake
