/*
 * Runs lookups against a small descriptor pool built in memory and compares the file lists,
 * extension numbers and error codes that come back. The fixture fills the pool from text protos
 * before each test, and the index under test reads that same pool. Lookups return serialized
 * descriptors, so the tests parse them back to file names and compare those, order included.
 */
#include "plugin/framework/transport/reflection_index.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

namespace cbp {
namespace {

using google::protobuf::FileDescriptorProto;

// A pool with a diamond of imports and extensions defined in two files:
//   top -> mid1 -> base, top -> mid2 -> base; mid1 and mid2 extend Base.
class ReflectionIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* files[] = {
        R"pb(name: "base.proto" package: "pkg"
             message_type { name: "Base" extension_range { start: 100 end: 200 } })pb",
        R"pb(name: "mid1.proto" package: "pkg" dependency: "base.proto"
             extension { name: "one" number: 150 label: LABEL_OPTIONAL type: TYPE_INT32 extendee: ".pkg.Base" })pb",
        R"pb(name: "mid2.proto" package: "pkg" dependency: "base.proto"
             extension { name: "two" number: 120 label: LABEL_OPTIONAL type: TYPE_INT32 extendee: ".pkg.Base" })pb",
        R"pb(name: "top.proto" package: "pkg" dependency: "mid1.proto" dependency: "mid2.proto"
             message_type { name: "Top" })pb",
    };
    // The array order matters: BuildFile fails when an import is not yet in the pool, so
    // base.proto comes first and top.proto last.
    for (const char* text : files) {
      FileDescriptorProto proto;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &proto)) << text;
      ASSERT_NE(pool_.BuildFile(proto), nullptr) << text;
    }
  }

  static std::vector<std::string> Names(const std::vector<std::string>& serialized) {
    std::vector<std::string> names;
    for (const std::string& bytes : serialized) {
      FileDescriptorProto proto;
      EXPECT_TRUE(proto.ParseFromString(bytes));
      names.push_back(proto.name());
    }
    return names;
  }

  google::protobuf::DescriptorPool pool_;
  // Declared after pool_, whose address it takes, so the pool is constructed first and destroyed
  // last.
  ReflectionIndex index_{&pool_};
};

TEST_F(ReflectionIndexTest, FileComesFirstThenEveryImportOnce) {
  std::vector<std::string> files;
  ASSERT_TRUE(index_.FileByName("top.proto", &files).ok());
  // The direct imports come before base.proto, which is listed once although both mid files import
  // it.
  EXPECT_EQ(Names(files), (std::vector<std::string>{"top.proto", "mid1.proto", "mid2.proto", "base.proto"}));

  files.clear();
  ASSERT_TRUE(index_.FileContainingSymbol("pkg.Top", &files).ok());
  EXPECT_EQ(Names(files).front(), "top.proto");
}

TEST_F(ReflectionIndexTest, ExtensionsAreFoundByTypeAndNumber) {
  std::vector<std::string> files;
  ASSERT_TRUE(index_.FileContainingExtension("pkg.Base", 150, &files).ok());
  EXPECT_EQ(Names(files), (std::vector<std::string>{"mid1.proto", "base.proto"}));

  std::string base;
  std::vector<int> numbers;
  ASSERT_TRUE(index_.ExtensionNumbers("pkg.Base", &base, &numbers).ok());
  EXPECT_EQ(base, "pkg.Base");
  // The numbers come in ascending order, although mid1.proto with 150 was built before mid2.proto
  // with 120.
  EXPECT_EQ(numbers, (std::vector<int>{120, 150}));
}

TEST_F(ReflectionIndexTest, UnknownNamesAreNotFound) {
  std::vector<std::string> files;
  std::string base;
  std::vector<int> numbers;
  EXPECT_EQ(index_.FileByName("nope.proto", &files).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(index_.FileContainingSymbol("pkg.Nope", &files).error_code(), grpc::StatusCode::NOT_FOUND);
  // 199 lies inside the range that Base opens for extensions, 100 up to but not including 200, but
  // no file defines an extension with it.
  EXPECT_EQ(index_.FileContainingExtension("pkg.Base", 199, &files).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(index_.FileContainingExtension("pkg.Nope", 150, &files).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(index_.ExtensionNumbers("pkg.Nope", &base, &numbers).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_TRUE(files.empty());
}

}  // namespace
}  // namespace cbp
