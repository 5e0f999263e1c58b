#include "kube/object_meta.h"

#include <algorithm>

namespace cbp::kube {

const std::string* FindValue(const StringPairs& pairs, std::string_view key) {
  auto it = std::lower_bound(pairs.begin(), pairs.end(), key,
                             [](const auto& p, std::string_view k) { return p.first < k; });
  if (it == pairs.end() || it->first != key) return nullptr;
  return &it->second;
}

void NormalizePairs(StringPairs& pairs) {
  if (std::adjacent_find(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        return a.first >= b.first;
      }) == pairs.end()) {
    return;  // strictly increasing keys: the common case of a server's sorted maps
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Keep the last of each run of equal keys, as a later duplicate overrides.
  std::size_t out = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i + 1 < pairs.size() && pairs[i + 1].first == pairs[i].first) continue;
    if (out != i) pairs[out] = std::move(pairs[i]);
    ++out;
  }
  pairs.resize(out);
}

}  // namespace cbp::kube
