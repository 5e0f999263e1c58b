// A paged list whose continue token etcd's compaction expires, on the real
// server: the plugin's client sees 410 Gone for the token, and its listing
// (kube::ReadPages) reads the list again from the start once; a second
// expiry fails it with one error. etcd is compacted through its v3 JSON
// gateway, between the pages.
#include <gtest/gtest.h>

#include <iostream>
#include <set>

#include "kube/api_client.h"
#include "kube/api_errors.h"
#include "kube/client_config.h"
#include "kube/paging_guard.h"
#include "real/real_planes.h"
#include "util/base64.h"
#include "util/format.h"

namespace cbp::real {
namespace {

using nlohmann::json;

constexpr int kConfigMaps = 250;
constexpr long long kPage = 100;
const std::string kNamespace = "paged";
const kube::GroupVersionResource kConfigMapsResource{"", "v1", "configmaps"};

class RealExpiredContinueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto planes = SharedPlanes();
    if (!planes) {
      error_ = new std::string(planes.error().Text());
      return;
    }
    planes_ = *planes;
    testhost::KubeRest& rest = *planes_->source.rest;
    rest.Post("/api/v1/namespaces", {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNamespace}}}});
    for (int k = 0; k < kConfigMaps; ++k) {
      auto reply = rest.Post("/api/v1/namespaces/" + kNamespace + "/configmaps",
                             {{"apiVersion", "v1"}, {"kind", "ConfigMap"},
                              {"metadata", {{"name", Sprintf("filler-%d", static_cast<long long>(k))}}}});
      if (!reply || (reply->status != 201 && reply->status != 409)) {
        error_ = new std::string("creating the filler ConfigMaps failed");
        return;
      }
    }
  }
  void SetUp() override {
    ASSERT_EQ(error_, nullptr) << *error_;
    kube::LoadOptions options;
    options.ExplicitPath = planes_->source.kubeconfig;
    auto config = kube::LoadClientConfig(options);
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    auto client = kube::ApiClient::New(*config);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    client_ = std::move(*client);
  }

  // A write (so that the revision moves past the list's), then a
  // compaction of etcd at its current revision: every continue token
  // handed out before names a compacted revision.
  static void Compact(const Plane& plane = planes_->source) {
    testhost::KubeRest& rest = *plane.rest;
    static int writes = 0;
    rest.Post("/api/v1/namespaces/default/configmaps",
              {{"apiVersion", "v1"}, {"kind", "ConfigMap"},
               {"metadata", {{"name", Sprintf("revision-%d", static_cast<long long>(++writes))}}}});
    testhost::KubeRest etcd({plane.etcdUrl, "", ""});
    auto range = etcd.Post("/v3/kv/range", {{"key", EncodeBase64("/")}, {"limit", 1}});
    ASSERT_TRUE(range.has_value()) << range.error().Text();
    ASSERT_EQ(range->status, 200) << range->body.dump();
    const std::string revision = range->body["header"].value("revision", "");
    ASSERT_FALSE(revision.empty()) << range->body.dump();
    auto compacted = etcd.Post("/v3/kv/compaction", {{"revision", revision}, {"physical", true}});
    ASSERT_TRUE(compacted.has_value()) << compacted.error().Text();
    ASSERT_EQ(compacted->status, 200) << compacted->body.dump();
  }

  static Planes* planes_;
  static std::string* error_;
  std::unique_ptr<kube::ApiClient> client_;
};
Planes* RealExpiredContinueTest::planes_ = nullptr;
std::string* RealExpiredContinueTest::error_ = nullptr;

// With its default gates (the target), the server answers a continue token
// from its watch cache's snapshot of the list, which etcd's compaction does
// not touch: the list carries on.
TEST_F(RealExpiredContinueTest, TheWatchCacheSnapshotOutlivesTheCompaction) {
  kube::LoadOptions load;
  load.ExplicitPath = planes_->target.kubeconfig;
  auto config = kube::LoadClientConfig(load);
  ASSERT_TRUE(config.has_value());
  auto target = kube::ApiClient::New(*config);
  ASSERT_TRUE(target.has_value());
  testhost::KubeRest& rest = *planes_->target.rest;
  rest.Post("/api/v1/namespaces", {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNamespace}}}});
  for (int k = 0; k < 150; ++k) {
    rest.Post("/api/v1/namespaces/" + kNamespace + "/configmaps",
              {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", Sprintf("filler-%d", static_cast<long long>(k))}}}});
  }
  kube::ListOptions options;
  options.Limit = kPage;
  auto first = (*target)->ListMetadata(kConfigMapsResource, kNamespace, options);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_FALSE(first->Continue.empty());
  Compact(planes_->target);
  options.Continue = first->Continue;
  auto second = (*target)->ListMetadata(kConfigMapsResource, kNamespace, options);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_FALSE(second->Items.empty());
}

// What the server answers from etcd (the source): 410 Gone for the
// continue token, with its message; the plugin's client keeps the status as
// the error's code.
TEST_F(RealExpiredContinueTest, TheServerExpiresTheContinueTokenWithGone) {
  kube::ListOptions options;
  options.Limit = kPage;
  auto first = client_->ListMetadata(kConfigMapsResource, kNamespace, options);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_FALSE(first->Continue.empty());
  Compact();
  options.Continue = first->Continue;
  auto second = client_->ListMetadata(kConfigMapsResource, kNamespace, options);
  ASSERT_FALSE(second.has_value()) << "the expired token still read " << second->Items.size() << " items";
  EXPECT_TRUE(kube::IsGone(second.error())) << second.error().Text();
  std::cout << "the real server on an expired continue token: " << second.error().Text() << "\n";
}

// The listing reads the list again from the start after one expiry and
// gets every object once; a second expiry fails it, naming both.
TEST_F(RealExpiredContinueTest, TheListIsReadAgainFromTheStartOnce) {
  for (const int expiries : {1, 2}) {
    SCOPED_TRACE(expiries);
    std::set<std::string> names;
    int pages = 0, compactions = 0;
    kube::ListOptions options;
    options.Limit = kPage;
    Status listed = kube::ReadPages(
        options,
        [&](const kube::ListOptions& at) -> Result<std::string> {
          auto page = client_->ListMetadata(kConfigMapsResource, kNamespace, at);
          if (!page) return Fail(page.error());
          ++pages;
          for (const auto& item : page->Items) {
            if (item.Name.starts_with("filler-")) {
              EXPECT_TRUE(names.insert(item.Name).second) << item.Name << " twice";
            }
          }
          // After each first page, while expiries are left.
          if (at.Continue.empty() && compactions < expiries) {
            ++compactions;
            Compact();
          }
          return page->Continue;
        },
        [&] { names.clear(); });
    if (expiries == 1) {
      ASSERT_TRUE(listed.has_value()) << listed.error().Text();
      EXPECT_EQ(names.size(), static_cast<std::size_t>(kConfigMaps));
      EXPECT_EQ(pages, 1 + 3);  // the first page, then the three of the whole list
    } else {
      ASSERT_FALSE(listed.has_value());
      EXPECT_TRUE(kube::IsGone(listed.error()));
      EXPECT_NE(listed.error().Text().find("listing again from the start after the server expired its continue token"),
                std::string::npos)
          << listed.error().Text();
      std::cout << "two expiries: " << listed.error().Text() << "\n";
    }
  }
}

}  // namespace
}  // namespace cbp::real
