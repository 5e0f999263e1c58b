/*
 * Checks the patch builder and the list parser with tables of inputs and exact expected results,
 * without a cluster. The patch cases go from no status to a complete one for both kinds; the
 * parser cases cover one good list and three refusals whose error texts must match to the letter.
 */
#include "provisioned_status.h"

#include <gtest/gtest.h>

namespace cbp::qelvar {
namespace {

using nlohmann::json;

// Used both as input and as the expected value, so the parser and the patch must hand the
// addresses through unchanged.
const json kAddresses = json::parse(R"([{"type":"InternalIP","address":"10.20.0.11"}])");

// The patch says provisioned under both contracts, carries a machine's
// addresses, and is left out once the status already says all of it.
TEST(ProvisionedStatusTest, PatchesOnlyWhatIsNotProvisionedYet) {
  const ExistingInfrastructure cluster{"QelvarCluster", "ns1", "c1"};
  const ExistingInfrastructure machine{"QelvarMachine", "ns1", "m1", kAddresses};
  // The whole status wanted for a cluster. For a machine with known addresses it is only part of
  // it, which is why the same status yields no patch for one and a patch for the other.
  const json provisioned = {{"ready", true}, {"initialization", {{"provisioned", true}}}};
  json provisionedMachine = provisioned;
  provisionedMachine["addresses"] = kAddresses;
  struct Case {
    std::string name;
    json object;
    ExistingInfrastructure existing;
    std::optional<json> want;
  } cases[] = {
      {"cluster without status", {{"spec", json::object()}}, cluster, json{{"status", provisioned}}},
      {"cluster ready under v1beta1 only", {{"status", {{"ready", true}}}}, cluster, json{{"status", provisioned}}},
      {"cluster provisioned", {{"status", provisioned}}, cluster, std::nullopt},
      {"machine without addresses yet", {{"status", provisioned}}, machine, json{{"status", provisionedMachine}}},
      {"machine provisioned", {{"status", provisionedMachine}}, machine, std::nullopt},
      {"machine whose site gave no address", {{"status", provisioned}},
       ExistingInfrastructure{"QelvarMachine", "ns1", "m1"}, std::nullopt},
      {"status not an object", {{"status", "odd"}}, cluster, json{{"status", provisioned}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing optionals checks presence and content at once: std::nullopt equals only an absent
    // patch, not an empty one.
    EXPECT_EQ(ProvisionedStatusPatch(c.object, c.existing), c.want);
  }
}

TEST(ProvisionedStatusTest, ParsesTheListOfExistingInfrastructure) {
  std::string error;
  auto parsed = ParseExisting(json::parse(R"([
      {"kind":"QelvarCluster","namespace":"ns1","name":"c1"},
      {"kind":"QelvarMachine","namespace":"ns1","name":"m1","addresses":[{"type":"InternalIP","address":"10.20.0.11"}]}])"),
                              error);
  ASSERT_TRUE(parsed) << error;
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[1].addresses, kAddresses);

  // The expected texts list keys alphabetically because nlohmann::json sorts object keys when it
  // dumps them, whatever order the input had. The last row has no namespace but does have a name,
  // so it gets past the kind and name check and fails on its addresses.
  const struct {
    const char* document;
    const char* error;
  } bad[] = {
      {R"({"kind":"QelvarCluster"})", "the list of existing infrastructure is not a JSON array"},
      {R"([{"kind":"QelvarVM","namespace":"ns1","name":"v1"}])",
       R"(an entry is neither a named QelvarCluster nor a named QelvarMachine: {"kind":"QelvarVM","name":"v1","namespace":"ns1"})"},
      {R"([{"kind":"QelvarMachine","name":"m1","addresses":"10.0.0.1"}])",
       R"(addresses are not a JSON array: {"addresses":"10.0.0.1","kind":"QelvarMachine","name":"m1"})"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.document);
    EXPECT_FALSE(ParseExisting(json::parse(b.document), error));
    EXPECT_EQ(error, b.error);
  }
}

}  // namespace
}  // namespace cbp::qelvar
