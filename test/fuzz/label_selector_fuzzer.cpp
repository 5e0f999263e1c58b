// Label selector text: parsed, then matched against fixed sets of labels.
//
// Checked beyond "no crash": the canonical text of a selector parses again,
// to the same canonical text and to a selector that matches exactly the
// same label sets.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "kube/label_selector.h"

namespace {

using cbp::kube::StringPairs;

// Label sets sorted by key, as ObjectMeta keeps them.
const StringPairs kLabelSets[] = {
    {},
    {{"app", "web"}, {"tier", "frontend"}, {"version", "3"}},
    {{"cluster.x-k8s.io/cluster-name", "c1"},
     {"cluster.x-k8s.io/control-plane", ""},
     {"topology.cluster.x-k8s.io/owned", ""}},
    {{"a", "-5"}, {"b", "12"}, {"x", "a"}, {"y", ""}},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using cbp::fuzz::Broken;
  using cbp::kube::LabelSelector;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto selector = LabelSelector::Parse(text);
  if (!selector) return 0;
  const std::string canonical = selector->String();
  auto again = LabelSelector::Parse(canonical);
  if (!again) Broken("the canonical text of a selector does not parse");
  if (again->String() != canonical) Broken("the canonical text parses to another selector");
  for (const StringPairs& labels : kLabelSets) {
    if (selector->Matches(labels) != again->Matches(labels)) {
      Broken("the selector and its canonical text match differently");
    }
  }
  return 0;
}
