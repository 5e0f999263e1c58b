/*
 * Checks that StackDetails pulls the Stack messages out of a gRPC status whose binary details hold
 * a serialized google.rpc.Status. The cases cover mixed details, no details, and bytes that fail
 * to parse at either the outer or the inner level.
 */
#include "test_host/status_details.h"

#include <gtest/gtest.h>

namespace cbp::testhost {
namespace {

generated::Stack MakeStack(const std::string& function, int line) {
  generated::Stack stack;
  auto* frame = stack.add_frames();
  frame->set_file("/src/a.cpp");
  frame->set_line(line);
  frame->set_function(function);
  return stack;
}

grpc::Status WithDetails(const google::rpc::Status& details) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, "boom", details.SerializeAsString());
}

TEST(StackDetailsTest, ReturnsOnlyStacksInTheirOrder) {
  google::rpc::Status details;
  details.set_code(2);
  generated::ResourceIdentifier other;
  other.set_name("not a stack");
  // A detail of another type goes first, so two stacks out of three details proves filtering.
  details.add_details()->PackFrom(other);
  details.add_details()->PackFrom(MakeStack("first", 1));
  details.add_details()->PackFrom(MakeStack("second", -1));

  auto stacks = StackDetails(WithDetails(details));
  // The streamed error text is evaluated only on failure, so error() is not called on a successful
  // result.
  ASSERT_TRUE(stacks.has_value()) << stacks.error().Text();
  ASSERT_EQ(stacks->size(), 2u);
  EXPECT_EQ((*stacks)[0].frames(0).function(), "first");
  EXPECT_EQ((*stacks)[1].frames(0).function(), "second");
  EXPECT_EQ((*stacks)[1].frames(0).line(), -1);
  // Index 1 is the first stack; this ties the URL PackFrom writes to the constant.
  EXPECT_EQ(details.details(1).type_url(), kStackTypeUrl);
}

TEST(StackDetailsTest, StatusWithoutDetailsHasNoStack) {
  auto stacks = StackDetails(grpc::Status(grpc::StatusCode::UNKNOWN, "plain"));
  ASSERT_TRUE(stacks.has_value());
  EXPECT_TRUE(stacks->empty());
}

TEST(StackDetailsTest, UndecodableDetailsAreErrors) {
  // Not a google.rpc.Status at all.
  EXPECT_FALSE(
      StackDetails(grpc::Status(grpc::StatusCode::UNKNOWN, "x", std::string("\xff\xff", 2)))
          .has_value());
  // A Stack detail whose bytes are not a Stack.
  google::rpc::Status details;
  auto* any = details.add_details();
  // The matching type URL makes this a Stack by label, so bad bytes must give an error, not a
  // skipped detail.
  any->set_type_url(kStackTypeUrl);
  any->set_value(std::string("\x0a\x05\x01", 3));
  auto stacks = StackDetails(WithDetails(details));
  ASSERT_FALSE(stacks.has_value());
  EXPECT_NE(stacks.error().Text().find("does not decode"), std::string::npos);
}

}  // namespace
}  // namespace cbp::testhost
