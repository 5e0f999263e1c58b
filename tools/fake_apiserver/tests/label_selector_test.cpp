/*
 * Runs label selector strings through LabelSelector::Parse and checks two things: what an accepted
 * selector says about one fixed label set, and that malformed text is refused. The accepted
 * strings are MatchCase rows, which a TEST_P parses and applies to kLabels. The refused ones are
 * plain strings for which a false parse result is enough. One further test looks into the error
 * text. To cover a new piece of grammar, add a row to the fitting table.
 */
#include "fake_apiserver/label_selector.h"

#include <gtest/gtest.h>

namespace cbp::fake {
namespace {

// The rows below depend on these entries: an empty value, a prefixed key, a number for < and >,
// and no key called missing.
const LabelSet kLabels = {
    {"app", "web"}, {"empty", ""}, {"example.test/team", "blue"}, {"replicas", "3"}, {"tier", "frontend"}};

struct MatchCase {
  std::string selector;
  bool matches;
};

class SelectorMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(SelectorMatchTest, MatchesLabels) {
  auto sel = LabelSelector::Parse(GetParam().selector);
  // Fatal, because the next line dereferences sel.
  ASSERT_TRUE(sel) << sel.error().Text();
  EXPECT_EQ(sel->Matches(kLabels), GetParam().matches) << GetParam().selector;
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, SelectorMatchTest,
    ::testing::Values(
        MatchCase{"", true}, MatchCase{"app=web", true}, MatchCase{"app==web", true},
        MatchCase{"app=db", false}, MatchCase{"app!=db", true}, MatchCase{"app!=web", false},
        // != and notin also hold when the key is absent.
        MatchCase{"missing!=x", true}, MatchCase{"missing notin (x)", true},
        MatchCase{"app in (db,web)", true}, MatchCase{"app in (db, cache)", false},
        MatchCase{"app notin (db,cache)", true}, MatchCase{"app notin (web)", false},
        MatchCase{"missing in (x)", false}, MatchCase{"app", true}, MatchCase{"missing", false},
        MatchCase{"!missing", true}, MatchCase{"!app", false},
        MatchCase{"app=web,tier=frontend", true}, MatchCase{"app=web,tier=backend", false},
        MatchCase{" app = web , tier in ( frontend ) ", true},
        MatchCase{"example.test/team=blue", true},
        // Empty values: "k=" and "k in ()" select the empty value.
        MatchCase{"empty=", true}, MatchCase{"empty in ()", true}, MatchCase{"app=", false},
        MatchCase{"app in (web,)", true}, MatchCase{"empty in (,x)", true},
        MatchCase{"replicas>2", true}, MatchCase{"replicas>3", false},
        MatchCase{"replicas<4", true}, MatchCase{"app>1", false}, MatchCase{"missing<9", false},
        // "in" and "notin" are values, not operators, inside a value set.
        MatchCase{"app in (in,notin)", false}));

class SelectorErrorTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SelectorErrorTest, Rejected) {
  auto sel = LabelSelector::Parse(GetParam());
  EXPECT_FALSE(sel) << "accepted " << GetParam();
}

// The 64 letters are one more than the 63 characters Kubernetes allows in a label value. The in=x
// row shows that an operator word cannot stand as a key.
INSTANTIATE_TEST_SUITE_P(Grammar, SelectorErrorTest,
                         ::testing::Values("app=web=x", "app web", "=web", "app in web",
                                           "app in (a b)", "app in (a", "app,", ",app",
                                           "!app=web", "app>x", "app=a b", "app=-bad",
                                           "Bad_Prefix/app=x", "app=" + std::string(64, 'a'),
                                           "in=x", "app notin", "app=(x)", "a!b"));

TEST(LabelSelectorTest, ErrorsSayWhatWasFound) {
  auto sel = LabelSelector::Parse("app=web=x");
  ASSERT_FALSE(sel);
  EXPECT_NE(sel.error().Text().find("found '='"), std::string::npos) << sel.error().Text();
  // The whole value a$b must be quoted, not just the character that breaks it.
  auto bad = LabelSelector::Parse("app=a$b");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("\"a$b\""), std::string::npos) << bad.error().Text();
}

}  // namespace
}  // namespace cbp::fake
