// Content negotiation for resource requests: which form of answer the
// Accept header asks for.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace cbp::fake {

// The forms a resource answer can take.
enum class AnswerForm {
  kWhole,     // the objects themselves (a <Kind>List for lists)
  kMetadata,  // PartialObjectMetadata(List), meta.k8s.io/v1
  kTable,     // a meta.k8s.io Table of names and ages
};

struct Negotiated {
  AnswerForm form = AnswerForm::kWhole;
  std::string tableVersion;  // "v1" or "v1beta1" for kTable
};

// Picks the best alternative of `accept` (comma-separated media ranges with
// optional q= weights; ties go to the earlier one) that this server can
// produce for a list (`isList`) or a single object. An empty header means
// whole objects. Fails when no alternative can be served (a 406 answer).
Result<Negotiated> NegotiateAnswer(std::string_view accept, bool isList);

}  // namespace cbp::fake
