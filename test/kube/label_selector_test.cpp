/*
 * Tables of selector strings drive these tests: text goes through LabelSelector::Parse, and the
 * result is checked as canonical text, as an error message or as a verdict on a set of labels.
 * Parse gives either a selector or an error, so a test checks which one it holds before reading
 * it. Messages are compared whole, so a change of wording, spacing or punctuation in the parser
 * fails here.
 */
#include "kube/label_selector.h"

#include <gtest/gtest.h>

#include <string>

namespace cbp::kube {
namespace {

// Follows the quoted key in the expected error when a key without a prefix breaks the character
// rule. The doubled spaces before "or" are part of the compared text.
const std::string kNameRule =
    "name part must consist of alphanumeric characters, '-', '_' or '.', and must start and end "
    "with an alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for "
    "validation is '([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
// The counterpart for values. Its regex wraps the name pattern in one more optional group, so an
// empty value passes where an empty name does not.
const std::string kValueRule =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or "
    "'.', and must start and end with an alphanumeric character (e.g. 'MyValue',  or 'my_value',  "
    "or '12345', regex used for validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')";

// Requirements come out sorted by key whatever their operator, so "b=1,!c,a=2" becomes
// "a=2,b=1,!c". Set values are sorted with duplicates dropped, and an empty value sorts first:
// "(a,)" gives "(,a)". The spelling of "=" or "==" is kept.
TEST(LabelSelectorTest, ParsesToCanonicalText) {
  struct Case {
    std::string in, canonical;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"a=b", "a=b"},
      {"a==b", "a==b"},
      {"a!=b", "a!=b"},
      {" x  in ( b , a ) ", "x in (a,b)"},
      {"x in(a)", "x in (a)"},
      {"x notin (a,a)", "x notin (a)"},
      {"x in ()", "x in ()"},
      {"x in (a,)", "x in (,a)"},
      {"x", "x"},
      {"!x", "!x"},
      {"! x", "!x"},
      {"x=", "x="},
      {"x>5", "x>5"},
      {"b=1,!c,a=2", "a=2,b=1,!c"},
      {"in=notin", "in=notin"},
      {"example.com/key-1=v_1.2", "example.com/key-1=v_1.2"},
      {"a=b\t,\nc=d", "a=b,c=d"},
  };
  for (const auto& c : cases) {
    auto s = LabelSelector::Parse(c.in);
    // The error text is read only when the assertion fails, which is when there is an error to
    // read. Stopping here also keeps the next lines from using a missing selector.
    ASSERT_TRUE(s) << c.in << ": " << s.error().Text();
    EXPECT_EQ(s->String(), c.canonical) << c.in;
    EXPECT_EQ(s->Empty(), c.canonical.empty()) << c.in;
  }
}

// Faults between requirements, such as a trailing comma or a stray word, are reported bare. Faults
// inside one requirement carry the "unable to parse requirement" prefix. A value with two faults
// lists both, joined by "; ": 64 letters and a final '-' break the length limit first and the
// character rule second.
TEST(LabelSelectorTest, RejectsWithTheProblemNamed) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"a=b c", "found 'c', expected: ',' or 'end of string'"},
      {"=a", "found '=', expected: !, identifier, or 'end of string'"},
      {"a=b,", "found '', expected: identifier after ','"},
      {"a=b,,c", "found ',', expected: identifier after ','"},
      {"!", "unable to parse requirement: found '', expected: identifier"},
      {"!!a", "unable to parse requirement: found '!', expected: identifier"},
      {"!a=b", "found '=', expected: ',' or 'end of string'"},
      {"x in a", "unable to parse requirement: found 'a' expected: '('"},
      {"x in", "unable to parse requirement: found '' expected: '('"},
      {"x in (a b)", "unable to parse requirement: found 'b', expected: ',' or ')'"},
      {"x in (a,=)", "unable to parse requirement: found '=', expected: ',', or identifier"},
      {"x in (=)", "unable to parse requirement: found '=', expected: ',', ')' or identifier"},
      {"x (a)", "unable to parse requirement: found '(', expected: in, notin, =, ==, !=, gt, lt"},
      {"a==!", "unable to parse requirement: found '!', expected: identifier"},
      {"-a=b", "unable to parse requirement: key: Invalid value: \"-a\": " + kNameRule},
      {"a/b/c=d",
       "unable to parse requirement: key: Invalid value: \"a/b/c\": a qualified name must consist "
       "of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric "
       "character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
       "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]') with an optional DNS subdomain prefix and '/' "
       "(e.g. 'example.com/MyName')"},
      {"Example.com/a=b",
       "unable to parse requirement: key: Invalid value: \"Example.com/a\": prefix part a "
       "lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
       "'.', and must start and end with an alphanumeric character (e.g. 'example.com', regex used "
       "for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')"},
      {"/a=b",
       "unable to parse requirement: key: Invalid value: \"/a\": prefix part must be "
       "non-empty"},
      {"a=-b", "unable to parse requirement: values[0][a]: Invalid value: \"-b\": " + kValueRule},
      {"a=" + std::string(64, 'v'), "unable to parse requirement: values[0][a]: Invalid value: \"" +
                                        std::string(64, 'v') +
                                        "\": must be no more than 63 characters"},
      {"a=" + std::string(64, 'v') + "-",
       "unable to parse requirement: values[0][a]: Invalid value: \"" + std::string(64, 'v') +
           "-\": must be no more than 63 characters; " + kValueRule},
      {"x>a",
       "unable to parse requirement: values[0]: Invalid value: \"a\": for 'Gt', 'Lt' operators, "
       "the value must be an integer"},
      {"x<+7", "unable to parse requirement: values[0][x]: Invalid value: \"+7\": " + kValueRule},
  };
  for (const auto& c : cases) {
    auto s = LabelSelector::Parse(c.in);
    // The streamed selector is evaluated only if parsing succeeded by mistake, so it has a value
    // to print.
    ASSERT_FALSE(s) << c.in << " parsed as " << s->String();
    EXPECT_EQ(s.error().Text(), c.error) << c.in;
  }
}

TEST(LabelSelectorTest, Matches) {
  // "n" is a number and "app" is not, which covers both sides of the numeric operators: "n>9"
  // holds for 10, "n>10" does not because the comparison is strict, and "app>1" is a plain
  // mismatch instead of an error. For an absent key, "!=", "notin" and "!" match while the other
  // operators do not.
  const StringPairs labels = {{"app", "web"}, {"n", "10"}, {"tier", "front"}};
  struct Case {
    std::string selector;
    bool match;
  } cases[] = {
      {"", true},
      {"app=web", true},
      {"app==db", false},
      {"app!=db", true},
      {"app!=web", false},
      {"missing!=x", true},
      {"app in (db,web)", true},
      {"app in (db)", false},
      {"missing in (db)", false},
      {"app notin (web)", false},
      {"missing notin (a)", true},
      {"app", true},
      {"missing", false},
      {"!app", false},
      {"!missing", true},
      {"n>9", true},
      {"n>10", false},
      {"n<11", true},
      {"app>1", false},
      {"missing<1", false},
      {"app=web,tier=front", true},
      {"app=web,tier=back", false},
      {"missing=", false},
  };
  for (const auto& c : cases) {
    auto s = LabelSelector::Parse(c.selector);
    ASSERT_TRUE(s) << c.selector;
    EXPECT_EQ(s->Matches(labels), c.match) << c.selector;
  }
  EXPECT_TRUE(LabelSelector::Everything().Matches({}));
  EXPECT_TRUE(LabelSelector::Everything().Empty());
  // A label that is present with an empty value satisfies "x=", while the "missing=" case above
  // shows that an absent label does not.
  EXPECT_TRUE(LabelSelector::Parse("x=")->Matches({{"x", ""}}));
}

}  // namespace
}  // namespace cbp::kube
