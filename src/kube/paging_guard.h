// Keeps a paged list finite: a server that hands out the same continue
// token again, or more pages than any real list has, would otherwise keep
// the client listing forever.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>

#include "util/error.h"

namespace cbp::kube {

// Pages one list may take: ten million objects at 100 a page.
inline constexpr std::size_t kMaxListPages = 100000;

class PagingGuard {
 public:
  // Checks the continue token of the page just read ("" on the last page).
  Status Next(const std::string& continueToken);

 private:
  std::unordered_set<std::string> seen_;
  std::size_t pages_ = 0;
};

}  // namespace cbp::kube
