// The list runner of a call: lists side by side on several connections,
// and what it does when a thread cannot start or a list throws; and the
// resource an object is read from by itself.
#include "plugin/core/discoverer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <system_error>

#include "plugin/core/whole_object_read.h"
#include "support/sample_cluster.h"

namespace cbp::core {
namespace {

using cbp::testing::SampleCluster;

std::unique_ptr<Discoverer> NewListingDiscoverer(const kube::ClientConfig& config) {
  auto client = kube::ApiClient::New(config);
  EXPECT_TRUE(client.has_value());
  return std::make_unique<Discoverer>(std::shared_ptr<kube::ApiClient>(std::move(*client)), nullptr,
                                      config);
}

std::vector<std::string> Names(const kube::RecordStore& records) {
  std::vector<std::string> names;
  for (const kube::ObjectRecord& record : records) {
    names.push_back(std::string(record.Kind) + "/" + std::string(record.Name));
  }
  return names;
}

// However many list threads start (all, some, none), the listing is the
// same: fewer lists run side by side, and with none this thread lists.
TEST(DiscovererListTest, ThreadsThatCannotStartMeanFewerListsSideBySide) {
  auto env = SampleCluster::Start();
  ASSERT_NE(env, nullptr);
  auto reference = NewListingDiscoverer(env->config)->ListResources(NewPluginLogger(), "ns1", {});
  ASSERT_TRUE(reference.has_value()) << reference.error().Text();
  ASSERT_GT(reference->size(), 10u);
  for (int started : {0, 1, 3}) {
    SCOPED_TRACE(started);
    auto discoverer = NewListingDiscoverer(env->config);
    std::atomic<int> starts = 0;
    discoverer->SetThreadStarter([&](std::function<void()> run) {
      if (starts++ >= started) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread");
      }
      return std::thread(std::move(run));
    });
    auto listed = discoverer->ListResources(NewPluginLogger(), "ns1", {});
    ASSERT_TRUE(listed.has_value()) << listed.error().Text();
    EXPECT_EQ(Names(*listed), Names(*reference));
  }
}

// A list that throws fails the listing with its error, and an exception on
// the gathering side leaves no thread running: either way the process goes on.
TEST(DiscovererListTest, AListThatThrowsFailsTheListing) {
  auto env = SampleCluster::Start();
  ASSERT_NE(env, nullptr);
  const std::vector<ListJob> jobs = {
      {{"", "v1", "configmaps"}, {"", "v1", "ConfigMap"}, "ns1", ""},
      {{"example.com", "v1", "gones"}, {"example.com", "v1", "Gone"}, "ns1", ""},
      {{"", "v1", "secrets"}, {"", "v1", "Secret"}, "ns1", ""},
  };
  auto throwingSkip = [](const Error&) -> bool { throw std::runtime_error("out of luck"); };
  auto failed = NewListingDiscoverer(env->config)->ListJobs(NewPluginLogger(), jobs, nullptr, throwingSkip);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "listing resource \"example.com/v1, Resource=gones\": out of luck");

  auto throwingProgress = [](const std::string&, std::size_t, std::size_t) {
    throw std::runtime_error("progress");
  };
  const std::vector<ListJob> good = {jobs[0], jobs[2]};
  EXPECT_THROW(NewListingDiscoverer(env->config)->ListJobs(NewPluginLogger(), good, throwingProgress),
               std::runtime_error);
}

// An object read by itself is read from the resource it was listed from;
// a record that names none, from the resource discovery serves its group
// and kind as ("gateways", not the rule's "gatewaies"); only a kind that
// discovery does not serve gets the rule's.
TEST(DiscovererResourceOfTest, ObjectsAreReadFromTheServedResource) {
  auto env = SampleCluster::StartWithConfig(
      cbp::testing::SourcePath("test/plugin/core/testdata/served-plurals/config.yaml"));
  ASSERT_NE(env, nullptr);
  auto discoverer = NewListingDiscoverer(env->config);
  const std::vector<ListJob> jobs = {{{"ingress.corvane.io", "v1alpha1", "gateways"},
                                      {"ingress.corvane.io", "v1alpha1", "Gateway"}, "ns1", ""}};
  auto listed = discoverer->ListJobs(NewPluginLogger(), jobs, nullptr);
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  auto named = [](std::string_view apiVersion, std::string_view kind, std::string_view ns,
                  std::string_view name) {
    kube::ObjectRecord record;
    record.APIVersion = apiVersion;
    record.Kind = kind;
    record.Namespace = ns;
    record.Name = name;
    return record;
  };
  struct Case {
    std::string name;
    kube::ObjectRecord record;
    kube::GroupVersionResource want;
    bool served;
  } cases[] = {
      {"listed", (*listed)[0], {"ingress.corvane.io", "v1alpha1", "gateways"}, true},
      {"named by hand", named("ingress.corvane.io/v1alpha1", "Gateway", "ns1", "c1-ingress"),
       {"ingress.corvane.io", "v1alpha1", "gateways"}, true},
      {"the kind in another group",
       named("gateway.networking.k8s.io/v1", "Gateway", "runtime-extension-system",
             "runtime-extension-gateway"),
       {"gateway.networking.k8s.io", "v1", "gateways"}, true},
      {"not served", named("example.test/v1", "Gateway", "ns1", "g"),
       {"example.test", "v1", "gatewaies"}, false},
  };
  auto nameOf = [](const nlohmann::json& object) -> Result<std::string> {
    return object["metadata"]["name"].get<std::string>();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<kube::GroupVersionResource> gvr = discoverer->ResourceOf(c.record);
    ASSERT_TRUE(gvr.has_value()) << gvr.error().Text();
    EXPECT_EQ(*gvr, c.want);
    if (!c.served) continue;
    Result<std::string> read = getResourceByMetadata(*discoverer, c.record, nameOf);
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    EXPECT_EQ(*read, c.record.Name);
  }
}

}  // namespace
}  // namespace cbp::core
