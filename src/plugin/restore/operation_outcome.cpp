/*
 * Builds the two answers for an operation, ended or still going, each stamped with the current
 * time, and shortens lists of names for their texts.
 */
#include "plugin/restore/operation_outcome.h"

#include <chrono>

#include "util/format.h"

namespace cbp::restore {

OperationProgress Done(std::string description, std::string err) {
  OperationProgress progress;
  progress.Completed = true;
  progress.Err = std::move(err);
  progress.Description = std::move(description);
  progress.Updated = std::chrono::system_clock::now();
  return progress;
}

OperationProgress Waiting(std::string description) {
  OperationProgress progress;
  progress.Description = std::move(description);
  progress.Updated = std::chrono::system_clock::now();
  return progress;
}

std::string NameSome(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t k = 0; k < names.size() && k < kNamedInDescription; ++k) {
    if (k > 0) out += ", ";
    out += names[k];
  }
  // With seven names, the first five are followed by " and 2 more"; five or fewer are named in
  // full, and none gives "".
  if (names.size() > kNamedInDescription) out += Sprintf(" and %d more", names.size() - kNamedInDescription);
  return out;
}

}  // namespace cbp::restore
