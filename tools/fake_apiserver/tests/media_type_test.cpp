/*
 * Checks which answer form NegotiateAnswer picks for an Accept header, given whether the request
 * is for a list or a single object. Each row is handed to the one TEST_P, which first compares
 * success with ok and then, for successes, the form. The rows cover defaults, parameter order, the
 * list and single metadata forms, fallback to later alternatives and q weights.
 */
#include "fake_apiserver/media_type.h"

#include <gtest/gtest.h>

namespace cbp::fake {
namespace {

struct NegotiationCase {
  std::string accept;
  bool isList;
  bool ok;
  // Not compared when ok is false; the failing rows just put kWhole here.
  AnswerForm form;
};

class NegotiationTest : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(NegotiationTest, PicksTheBestServableForm) {
  const NegotiationCase& c = GetParam();
  auto n = NegotiateAnswer(c.accept, c.isList);
  // Fatal on a mismatch, so n is dereferenced below only when it holds a value.
  ASSERT_EQ(n.has_value(), c.ok) << c.accept;
  if (c.ok) {
    EXPECT_EQ(n->form, c.form) << c.accept;
  }
}

constexpr auto kWhole = AnswerForm::kWhole;
constexpr auto kMeta = AnswerForm::kMetadata;
constexpr auto kTable = AnswerForm::kTable;

// With weights, a plain JSON alternative at 0.5 loses to the metadata list at 0.9 that follows it.
// A weight of 0 rules an alternative out, so the metadata list at q=0 gives way to plain JSON.
// Without weights the first servable alternative wins, as in the protobuf row.
INSTANTIATE_TEST_SUITE_P(
    Accept, NegotiationTest,
    ::testing::Values(
        NegotiationCase{"", true, true, kWhole},
        NegotiationCase{"application/json", true, true, kWhole},
        NegotiationCase{"*/*", false, true, kWhole},
        NegotiationCase{"application/json;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1", true,
                        true, kMeta},
        // Parameter order and spacing do not matter.
        NegotiationCase{"application/json; v=v1; g=meta.k8s.io; as=PartialObjectMetadataList",
                        true, true, kMeta},
        NegotiationCase{"application/json;as=PartialObjectMetadata;g=meta.k8s.io;v=v1", false,
                        true, kMeta},
        // The list form for a get (and the reverse) is not servable.
        NegotiationCase{"application/json;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1", false,
                        false, kWhole},
        NegotiationCase{"application/json;as=PartialObjectMetadata;g=meta.k8s.io;v=v1", true,
                        false, kWhole},
        // Protobuf is skipped in favour of the next alternative.
        NegotiationCase{"application/vnd.kubernetes.protobuf;as=PartialObjectMetadataList;g=meta."
                        "k8s.io;v=v1,application/json;as=PartialObjectMetadataList;g=meta.k8s.io;"
                        "v=v1,application/json",
                        true, true, kMeta},
        NegotiationCase{"application/json;as=Table;v=v1;g=meta.k8s.io,application/json;as=Table;"
                        "v=v1beta1;g=meta.k8s.io,application/json",
                        true, true, kTable},
        // Weights: the heavier alternative wins even when listed later.
        NegotiationCase{"application/json;q=0.5,application/json;as=PartialObjectMetadataList;g="
                        "meta.k8s.io;v=v1;q=0.9",
                        true, true, kMeta},
        NegotiationCase{"application/json;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1;q=0,"
                        "application/json",
                        true, true, kWhole},
        NegotiationCase{"application/yaml", true, false, kWhole},
        NegotiationCase{"application/json;as=APIGroupDiscoveryList;g=apidiscovery.k8s.io;v=v2",
                        true, false, kWhole}));

}  // namespace
}  // namespace cbp::fake
