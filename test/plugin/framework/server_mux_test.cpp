/*
 * Checks plugin name validation and the registry built on it. A table drives ValidatePluginName
 * through accepted and rejected names, comparing complete error texts put together by small
 * helpers. The ServerMux tests then register initializers and look them up, which shows that a
 * rejected name is logged and left out, that an instance is created on first lookup and reused,
 * and that a failed creation is tried again. Where log output matters, file descriptor 2 is
 * captured before the mux is used.
 */
#include "plugin/framework/server_mux.h"

#include <gtest/gtest.h>

#include "support/captured_fd.h"

namespace cbp {
namespace {

using cbp::testing::CapturedFd;

const std::string kFormat = "Accepted format: <DNS subdomain>/<non-empty name>.";
const std::string kPatternMessage =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
    "'.', and must start and end with an alphanumeric character (e.g. 'example.com', regex used "
    "for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";

// The name goes in unquoted, so an empty name leaves two spaces in a row before "is invalid".
std::string TwoParts(const std::string& name) {
  return "plugin name must have exactly two parts separated by a `/`. " + kFormat + " " + name +
         " is invalid";
}
std::string NonEmpty(const std::string& name) {
  return "both parts of the plugin name must be non-empty. " + kFormat + " " + name + " is invalid";
}
// Takes the part before the slash, which is quoted here, and the already joined list of complaints
// about it.
std::string BadSubdomain(const std::string& first, const std::string& messages) {
  return "first part of the plugin name must be a valid DNS subdomain. " + kFormat +
         " first part \"" + first + "\" is invalid: " + messages;
}

// Rows cover the checks in turn: number of parts, empty parts, subdomain rules, length, then
// duplicates. Texts are compared whole, so a changed word in the validator fails here.
TEST(ValidatePluginNameTest, Table) {
  // One character over the limit of 253 but otherwise a valid subdomain, so the length message
  // stands alone.
  const std::string long254 = std::string(254, 'a');
  // 250 + 4 = 254 characters, and the underscore breaks the pattern too. Both messages are
  // expected, length first, joined by "; ".
  const std::string longBad = std::string(250, 'a') + "_bcd";
  struct Case {
    std::string name;
    std::vector<std::string> existing;
    std::string want;  // empty: accepted
  } cases[] = {
      {"a/b", {}, ""},
      {"quarrow.io/cluster-backup-plugin", {}, ""},
      {"example.com/x/y", {}, TwoParts("example.com/x/y")},
      {"noslash", {}, TwoParts("noslash")},
      {"", {}, TwoParts("")},
      {"/b", {}, NonEmpty("/b")},
      {"a/", {}, NonEmpty("a/")},
      {"/", {}, NonEmpty("/")},
      {"Example.com/x", {}, BadSubdomain("Example.com", kPatternMessage)},
      {"-example.com/x", {}, BadSubdomain("-example.com", kPatternMessage)},
      {"ex_ample.com/x", {}, BadSubdomain("ex_ample.com", kPatternMessage)},
      {"a..b/x", {}, BadSubdomain("a..b", kPatternMessage)},
      {"a./x", {}, BadSubdomain("a.", kPatternMessage)},
      {".a/x", {}, BadSubdomain(".a", kPatternMessage)},
      {"a-.b/x", {}, BadSubdomain("a-.b", kPatternMessage)},
      {"a.-b/x", {}, BadSubdomain("a.-b", kPatternMessage)},
      {"1.2-3.x--y/x", {}, ""},
      {long254 + "/x", {}, BadSubdomain(long254, "must be no more than 253 characters")},
      {longBad + "/x", {}, BadSubdomain(longBad, "must be no more than 253 characters; " + kPatternMessage)},
      {"a/b", {"a/a", "a/b"}, "plugin name a/b already exists"},
      {"a/b", {"a/c"}, ""},
  };
  for (const auto& c : cases) {
    const Status got = ValidatePluginName(c.name, c.existing);
    if (c.want.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      continue;
    }
    // ASSERT leaves the test at once, because the next lines read error(), which needs a failed
    // result.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_TRUE(got.error().HasStack());
  }
}

// The id marks which initializer, or which call of it, produced the handler.
Handler Instance(int id) { return std::make_shared<int>(id); }

// Four registrations leave two names: the second "ex.io/b" is a duplicate and "Bad/x" has an
// upper-case letter in its subdomain. Neither rejection reaches the caller; both show up in the
// log.
TEST(ServerMuxTest, RegisterNamesAndDuplicates) {
  CapturedFd out(2);
  ServerMux mux("BackupItemAction", NewPluginLogger());
  EXPECT_TRUE(mux.Names().empty());
  mux.Register("ex.io/b", [](const FieldLogger&) -> Result<Handler> { return Instance(1); });
  mux.Register("ex.io/a", [](const FieldLogger&) -> Result<Handler> { return Instance(2); });
  mux.Register("ex.io/b", [](const FieldLogger&) -> Result<Handler> { return Instance(3); });
  mux.Register("Bad/x", [](const FieldLogger&) -> Result<Handler> { return Instance(4); });
  // Names come back sorted, although b was registered before a.
  EXPECT_EQ(mux.Names(), (std::vector<std::string>{"ex.io/a", "ex.io/b"}));
  // The first registration of a duplicate name stays.
  EXPECT_EQ(*std::any_cast<std::shared_ptr<int>>(mux.GetHandler("ex.io/b").value()), 1);
  // The log is JSON, so quotes inside the message appear with a backslash; the raw string matches
  // them literally.
  const std::string log = out.Read();
  EXPECT_NE(log.find(R"("@message":"invalid plugin name \"ex.io/b\": plugin name ex.io/b already exists")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("@message":"invalid plugin name \"Bad/x\": first part of the plugin name)"),
            std::string::npos);
  EXPECT_NE(log.find(R"("level":"error")"), std::string::npos);
}

TEST(ServerMuxTest, CreatesOnceAndRetriesFailures) {
  ServerMux mux("BackupItemAction", NewPluginLogger());
  int calls = 0;
  bool fail = true;
  // The lambda captures by reference, so changing fail below alters what the already registered
  // initializer does.
  mux.Register("ex.io/a", [&](const FieldLogger& log) -> Result<Handler> {
    EXPECT_TRUE(log.GetFields().empty());
    ++calls;
    if (fail) return Fail(Error::New("cannot build"));
    return Instance(calls);
  });
  const auto first = mux.GetHandler("ex.io/a");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Text(), "cannot build");
  fail = false;
  const auto second = mux.GetHandler("ex.io/a");
  const auto third = mux.GetHandler("ex.io/a");
  ASSERT_TRUE(second.has_value() && third.has_value());
  // One failed call plus one successful call. The third lookup must be answered without running
  // the initializer.
  EXPECT_EQ(calls, 2);
  // Comparing the shared pointers checks for the same object, not merely an equal number.
  EXPECT_EQ(std::any_cast<std::shared_ptr<int>>(*second), std::any_cast<std::shared_ptr<int>>(*third));
}

// The three names are a valid one that was not registered, one rejected at registration, and one
// without a slash. All get the same error text, so a caller cannot tell these cases apart.
TEST(ServerMuxTest, UnknownNamesAreNotFound) {
  CapturedFd out(2);
  ServerMux mux("RestoreItemAction", NewPluginLogger());
  mux.Register("Bad/x", [](const FieldLogger&) -> Result<Handler> { return Instance(1); });
  for (const std::string name : {"ex.io/none", "Bad/x", "not a name"}) {
    const auto got = mux.GetHandler(name);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(),
              "RestoreItemAction plugin: " + name + " was not found or has an invalid name format");
    EXPECT_TRUE(got.error().HasStack());
  }
}

}  // namespace
}  // namespace cbp
