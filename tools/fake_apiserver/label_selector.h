// Kubernetes label selectors: parsing the query-string form and matching a
// set of labels against it.
//
// Grammar: requirements separated by commas, all of which must hold:
//   key=value  key==value  key!=value  key in (a,b)  key notin (a,b)
//   key  (exists)  !key  (does not exist)  key>N  key<N  (integer compare)
// Keys are qualified names ("prefix/name"), values label values (may be
// empty). "!=" and "notin" also match when the key is absent.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace cbp::fake {

// Whether `key` is a qualified name, as label and annotation keys must be:
// an optional DNS subdomain prefix and "/", then at most 63 characters of
// alphanumerics, '-', '_' or '.', starting and ending alphanumeric.
bool IsQualifiedName(std::string_view key);

// Whether `value` may be a label value: empty, or shaped as a key's name part.
bool IsLabelValue(std::string_view value);

// Labels sorted by key, unique keys.
using LabelSet = std::vector<std::pair<std::string, std::string>>;

class LabelSelector {
 public:
  // Parses `text`; an empty text selects everything. Errors say what was
  // wrong and where.
  static Result<LabelSelector> Parse(std::string_view text);

  // Whether the selector has no requirement (selects everything).
  bool Empty() const { return requirements_.empty(); }

  // Whether `labels` (sorted by key) satisfy every requirement.
  bool Matches(std::span<const std::pair<std::string, std::string>> labels) const;

 private:
  enum class Op { kIn, kNotIn, kExists, kNotExists, kGreater, kLess };
  struct Requirement {
    std::string key;
    Op op;
    std::vector<std::string> values;  // kIn, kNotIn
    long long bound = 0;              // kGreater, kLess
  };
  friend class SelectorParser;
  std::vector<Requirement> requirements_;
};

}  // namespace cbp::fake
