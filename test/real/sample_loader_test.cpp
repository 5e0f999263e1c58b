// Loading a fixture into an API server (here the fake one, which makes its
// own UIDs as a real one does): over one connection and over several, every
// object is created once, after its owners, with its owner references
// pointed at the UIDs the server gave those owners.
#include "real/sample_loader.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "bench/namespace_generator.h"
#include "fake_apiserver/fake_apiserver.h"
#include "support/build_paths.h"

namespace cbp::real {
namespace {

using nlohmann::json;

struct Fixture {
  std::vector<fake::ResourceType> resources;
  std::vector<json> objects;
};

// A small generated namespace: owner chains six deep, owners with several
// dependents, dependents with two owners.
Fixture Generated() {
  auto sample = fake::FakeApiServer::LoadConfig(cbp::paths::Source("test/fixtures/sample-cluster/config.yaml"));
  EXPECT_TRUE(sample) << sample.error().Text();
  bench::NamespaceShape shape;
  shape.clusters = 6;
  auto generated = bench::GenerateNamespace(shape, sample ? sample->resources : std::vector<fake::ResourceType>{});
  EXPECT_TRUE(generated) << generated.error().Text();
  Fixture f;
  if (!generated) return f;
  f.resources = generated->resources;
  for (const std::string& document : generated->documents) {
    json list = json::parse(document);
    for (json& item : list["items"]) f.objects.push_back(std::move(item));
  }
  return f;
}

TEST(SampleLoaderTest, EveryObjectOnceWithItsOwnersNewUids) {
  const Fixture fixture = Generated();
  ASSERT_FALSE(fixture.objects.empty());
  std::map<std::string, std::string> nameOfFixtureUid;
  for (const json& o : fixture.objects) nameOfFixtureUid[o["metadata"].value("uid", "")] = ObjectName(o);

  std::set<std::string> createdWithOne, refusedWithOne;
  for (const int connections : {1, 4}) {
    SCOPED_TRACE(::testing::Message() << connections << " connections");
    fake::ServerOptions options;
    options.resources = fixture.resources;
    auto server = fake::FakeApiServer::Start(std::move(options));
    ASSERT_TRUE(server) << server.error().Text();
    testhost::KubeRest rest({(*server)->URL(), "", ""});
    auto report = LoadObjects(rest, fixture.objects, connections);
    ASSERT_TRUE(report) << report.error().Text();

    // Only kinds the server makes itself or serves read-only are refused.
    std::set<std::string> refused;
    for (const auto& r : report->refused) {
      EXPECT_EQ(r.status, 405) << r.object << ": " << r.message;
      refused.insert(r.object);
    }
    EXPECT_EQ(report->created.size() + report->existed.size() + report->refused.size(), fixture.objects.size());
    const std::set<std::string> created(report->created.begin(), report->created.end());
    EXPECT_EQ(created.size(), report->created.size()) << "an object was created twice";
    if (connections == 1) {
      createdWithOne = created;
      refusedWithOne = refused;
    } else {
      EXPECT_EQ(created, createdWithOne);
      EXPECT_EQ(refused, refusedWithOne);
    }

    // Each reference names the server's UID of the owner the fixture meant.
    std::map<std::string, std::string> serverUidOf;  // "Kind ns/name" -> UID
    for (const auto& o : report->objects) serverUidOf[o.name] = o.uid;
    std::map<std::string, const json*> original;
    for (const json& o : fixture.objects) original[ObjectName(o)] = &o;
    int references = 0;
    for (const auto& o : report->objects) {
      const json want = (*original.at(o.name))["metadata"].value("ownerReferences", json::array());
      ASSERT_EQ(o.ownerReferences.size(), want.size()) << o.name;
      for (std::size_t k = 0; k < want.size(); ++k) {
        const std::string owner = nameOfFixtureUid.at(want[k].value("uid", ""));
        EXPECT_EQ(o.ownerReferences[k].value("uid", ""), serverUidOf.at(owner)) << o.name << " -> " << owner;
        ++references;
      }
    }
    EXPECT_GT(references, 100);
  }
}

}  // namespace
}  // namespace cbp::real
