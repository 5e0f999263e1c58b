/*
 * Pins what each way of building or wrapping an Error yields: its text, stack, cause chain and
 * code. It also covers how a recorded frame resolves to function, file and line, and how Result
 * and Sprintf carry an error. Small helpers make errors in frames of known names, which the stack
 * tests then look for, so those tests depend on this file's path and on the helpers staying real,
 * resolvable calls.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include <string>

namespace cbp {
namespace {

// Kept out of line so that their frames appear in recorded stacks.
[[gnu::noinline]] Error MakeLeaf() { return Error::New("leaf failed"); }
[[gnu::noinline]] Error MakeFormatted(int n) { return Errorf("item %d of %q", n, "list"); }
// Two layers record a stack here, one starting in MakeLeaf and one in WrapLeaf; Stack() on the
// result gives the outer one.
[[gnu::noinline]] Error WrapLeaf() { return Error::Wrap(MakeLeaf(), "outer"); }
[[gnu::noinline]] Error StackOnly(const Error& e) { return Error::WithStack(e); }

// Makes the error below depth + 1 nested calls: Recurse(100) puts 101 frames of this function on
// the stack, well over the cap.
[[gnu::noinline]] Error Recurse(int depth) {
  if (depth == 0) return Error::New("deep");
  Error e = Recurse(depth - 1);
  // Being volatile, the empty statement must run after the inner call returns, so that call cannot
  // become a tail call that reuses this frame.
  asm volatile("");  // keeps the recursion a real call chain
  return e;
}

TEST(ErrorTest, TextsOfTheFourWays) {
  const Error leaf = Error::New("cause");
  struct Case {
    Error err;
    std::string text;
    bool stack;
  } cases[] = {
      {leaf, "cause", true},
      {Errorf("n=%d", 3), "n=3", true},
      {Error::Wrap(leaf, "outer"), "outer: cause", true},
      {Wrapf(leaf, "outer %s", "x"), "outer x: cause", true},
      {Error::WithStack(leaf), "cause", true},
      {Error::WithMessage(leaf, "note"), "note: cause", false},
      {Error::WithMessage(Error::Wrap(leaf, "mid"), "top"), "top: mid: cause", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text);
    // Only the outermost layer counts: the WithMessage rows have no stack although the leaf
    // beneath them does.
    EXPECT_EQ(c.err.HasStack(), c.stack) << c.text;
    EXPECT_EQ(c.err.Stack().empty(), !c.stack) << c.text;
  }
}

TEST(ErrorTest, CauseChainRunsOutermostInward) {
  const Error leaf = Error::New("a");
  const Error annotated = Error::WithMessage(leaf, "b");
  const Error wrapped = Error::Wrap(annotated, "c");
  // ASSERT rather than EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_TRUE(wrapped.Cause()->SameAs(annotated));
  ASSERT_NE(wrapped.Cause()->Cause(), nullptr);
  EXPECT_TRUE(wrapped.Cause()->Cause()->SameAs(leaf));
  EXPECT_EQ(leaf.Cause(), nullptr);
  // The innermost layer with a stack is the leaf; the annotation has none.
  ASSERT_NE(wrapped.InnermostWithStack(), nullptr);
  EXPECT_TRUE(wrapped.InnermostWithStack()->SameAs(leaf));
  EXPECT_EQ(Error::WithMessage(Error::WithMessage(leaf, "x"), "y").Cause()->Cause()->Text(), "a");
}

// A code travels outward through every kind of layer until a layer sets
// its own; attaching one changes nothing else.
TEST(ErrorTest, CodesAreKeptThroughWrappingAndTheOutermostWins) {
  const Error leaf = MakeLeaf();
  // WithCode returns a new Error and leaves the leaf as it was, with 0 standing for no code.
  const Error coded = leaf.WithCode(409);
  EXPECT_EQ(leaf.Code(), 0);
  EXPECT_EQ(coded.Code(), 409);
  EXPECT_EQ(coded.Text(), leaf.Text());
  EXPECT_EQ(coded.Stack(), leaf.Stack());
  // The lookup goes from the outside inward and stops at the first code that is not 0. In the 403
  // row, layer "b" has none and "a" has 403, so the 409 below is not reached; WithCode(0) counts
  // as having none.
  struct Case {
    std::string name;
    Error err;
    int code;
  } cases[] = {
      {"wrapped", Error::Wrap(coded, "outer"), 409},
      {"wrapped twice", Wrapf(Error::Wrap(coded, "mid"), "top %d", 1), 409},
      {"annotated", Error::WithMessage(coded, "note"), 409},
      {"stack only", Error::WithStack(coded), 409},
      {"outer code of its own", Error::Wrap(coded, "outer").WithCode(404), 404},
      {"outer code over a wrapped one", Error::Wrap(Error::Wrap(coded, "a").WithCode(403), "b"), 403},
      {"zero keeps the cause's", Error::Wrap(coded, "outer").WithCode(0), 409},
      {"no code anywhere", Error::Wrap(leaf, "outer"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Code(), c.code) << c.name;
}

TEST(ErrorTest, FirstFrameIsTheFunctionThatMadeTheError) {
  struct Case {
    Error err;
    std::string function;
  } cases[] = {
      {MakeLeaf(), "MakeLeaf"},
      {MakeFormatted(1), "MakeFormatted"},
      {WrapLeaf(), "WrapLeaf"},
      {StackOnly(Error::WithMessage(MakeLeaf(), "x")), "StackOnly"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.err.Stack().empty());
    const LocationInfo loc = GetFrameLocationInfo(c.err.Stack().front());
    EXPECT_NE(loc.Function.find(c.function), std::string::npos) << loc.Function;
    EXPECT_NE(loc.File.find("test/util/error_test.cpp"), std::string::npos) << loc.File;
    EXPECT_GT(loc.Line, 0);
    // The next frame is the caller: the test body.
    ASSERT_GE(c.err.Stack().size(), 2u);
    // GoogleTest makes each test a class whose name starts with its suite's, so the body's
    // function name contains "ErrorTest".
    EXPECT_NE(GetFrameLocationInfo(c.err.Stack()[1]).Function.find("ErrorTest"), std::string::npos);
  }
}

TEST(ErrorTest, FirstFrameLineIsTheConstructorCall) {
  // The call under test has to stay on the line right after this one, or the expected number is
  // off.
  const int line = __LINE__ + 1;
  const Error e = Error::New("here");
  EXPECT_EQ(GetFrameLocationInfo(e.Stack().front()).Line, line);
}

// The cap keeps the frames nearest the error and drops the outer ones: all 32 kept frames lie
// within the 101 of Recurse, so the last one names it too and the test body is cut off.
TEST(ErrorTest, StackIsCappedAt32Frames) {
  const Error e = Recurse(100);
  EXPECT_EQ(e.Stack().size(), kMaxStackFrames);
  EXPECT_NE(GetFrameLocationInfo(e.Stack().front()).Function.find("Recurse"), std::string::npos);
  EXPECT_NE(GetFrameLocationInfo(e.Stack().back()).Function.find("Recurse"), std::string::npos);
}

// A rendered frame is the function, a newline and tab, then file:line. A missing or non-numeric
// line gives -1, a column after the line is dropped, and the 0 of "unknown:0" is simply the number
// parsed.
TEST(ErrorTest, RenderedFrameFallbacks) {
  struct Case {
    std::string rendered;
    LocationInfo want;
  } cases[] = {
      {"ns::f()\n\t/src/a.cpp:12", {"/src/a.cpp", 12, "ns::f()"}},
      {"ns::f()\n\t/src/a.cpp:twelve", {"/src/a.cpp", -1, "ns::f()"}},
      {"ns::f()\n\t/src/a.cpp", {"/src/a.cpp", -1, "ns::f()"}},
      {"ns::f()\n\t/src/a.cpp:7:3", {"/src/a.cpp", 7, "ns::f()"}},
      {"unknown\n\tunknown:0", {"unknown", 0, "unknown"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRenderedFrame(c.rendered), c.want) << c.rendered;
  }
}

TEST(ErrorTest, UnresolvableFrameIsUnknown) {
  EXPECT_EQ(GetFrameLocationInfo(0), (LocationInfo{"unknown", 0, "unknown"}));
  // A non-zero address that belongs to no function is treated like 0.
  EXPECT_EQ(GetFrameLocationInfo(16), (LocationInfo{"unknown", 0, "unknown"}));
}

TEST(ErrorTest, ResultCarriesErrors) {
  auto fails = []() -> Result<int> { return Fail(Error::New("no")); };
  auto works = []() -> Result<int> { return 7; };
  EXPECT_FALSE(fails().has_value());
  EXPECT_EQ(fails().error().Text(), "no");
  EXPECT_EQ(works().value(), 7);
  EXPECT_EQ(Sprintf("got: %v", fails().error()), "got: no");
}

}  // namespace
}  // namespace cbp
