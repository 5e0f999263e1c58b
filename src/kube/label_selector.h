// Label selectors: parsing of the selector text and matching against labels.
//
// Grammar: requirements joined by ","; each is `k=v`, `k==v`, `k!=v`,
// `k in (a,b)`, `k notin (a,b)`, `k>n`, `k<n`, `k` (exists) or `!k` (does not
// exist). Whitespace may surround every token. Keys must be qualified names,
// values valid label values. An empty text selects everything.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <vector>

#include "kube/object_meta.h"
#include "kube/record_store.h"
#include "util/error.h"

namespace cbp::kube {

class LabelSelector {
 public:
  enum class Operator {
    kEquals,
    kDoubleEquals,
    kNotEquals,
    kIn,
    kNotIn,
    kExists,
    kDoesNotExist,
    kGreaterThan,
    kLessThan,
  };

  // One condition on one label key. Values are sorted and unique.
  struct Requirement {
    std::string Key;
    Operator Op = Operator::kExists;
    std::vector<std::string> Values;
    // Whether `labels` (sorted by key) satisfy this condition.
    bool Matches(const StringPairs& labels) const;
    // The same for a compact record's labels (a template, so that a braced
    // list still means StringPairs).
    template <std::same_as<LabelViews> Labels>
    bool Matches(Labels labels) const {
      return matchesViews(labels);
    }
    // The canonical text of this condition.
    std::string String() const;

   private:
    bool matchesViews(LabelViews labels) const;
  };

  // Parses `text`; fails with a message naming what is wrong and where.
  static Result<LabelSelector> Parse(std::string_view text);

  // The selector that matches every set of labels.
  static LabelSelector Everything() { return LabelSelector(); }

  // Whether `labels` (sorted by key, as in ObjectMeta) satisfy every requirement.
  bool Matches(const StringPairs& labels) const;
  // The same for a compact record's labels.
  template <std::same_as<LabelViews> Labels>
  bool Matches(Labels labels) const {
    return matchesViews(labels);
  }

  // Whether the selector has no requirement (and so matches everything).
  bool Empty() const { return requirements_.empty(); }

  // The canonical text: requirements sorted by key, joined by ",".
  std::string String() const;

  // The requirements, sorted by key.
  const std::vector<Requirement>& Requirements() const { return requirements_; }

 private:
  bool matchesViews(LabelViews labels) const;

  std::vector<Requirement> requirements_;
};

}  // namespace cbp::kube
