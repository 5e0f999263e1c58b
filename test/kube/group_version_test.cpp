#include "kube/group_version.h"

#include <gtest/gtest.h>

namespace cbp::kube {
namespace {

TEST(GroupVersionTest, ParseRule) {
  struct Case {
    std::string in, group, version, error;
  } cases[] = {
      {"", "", "", ""},
      {"/", "", "", ""},
      {"v1", "", "v1", ""},
      {"cluster.x-k8s.io/v1beta1", "cluster.x-k8s.io", "v1beta1", ""},
      {"a/b/c", "", "", "unexpected GroupVersion string: a/b/c"},
      {"//", "", "", "unexpected GroupVersion string: //"},
  };
  for (const auto& c : cases) {
    auto gv = ParseGroupVersion(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(gv) << c.in;
      EXPECT_EQ(gv.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(gv) << c.in;
    EXPECT_EQ(gv->Group, c.group) << c.in;
    EXPECT_EQ(gv->Version, c.version) << c.in;
  }
}

TEST(GroupVersionTest, PrintedForms) {
  EXPECT_EQ(Sprintf("%q", GroupResource{"cluster.x-k8s.io", "machines"}),
            "\"machines.cluster.x-k8s.io\"");
  EXPECT_EQ(GroupResource({"", "secrets"}).String(), "secrets");
  EXPECT_EQ(Sprintf("%q", GroupVersionResource{"", "v1", "secrets"}), "\"/v1, Resource=secrets\"");
  EXPECT_EQ(Sprintf("%v", GroupVersionResource{"apps", "v1", "deployments"}),
            "apps/v1, Resource=deployments");
  EXPECT_EQ(Sprintf("%s", GroupVersionKind{"", "", "Secret"}), "/, Kind=Secret");
  EXPECT_EQ(GroupVersion({"", "v1"}).String(), "v1");
  EXPECT_EQ(APIVersionString("ipam.cluster.x-k8s.io", "v1alpha2"),
            "ipam.cluster.x-k8s.io/v1alpha2");
  EXPECT_EQ((GroupVersionResource{"g", "v", "r"}.GR()), (GroupResource{"g", "r"}));
}

}  // namespace
}  // namespace cbp::kube
