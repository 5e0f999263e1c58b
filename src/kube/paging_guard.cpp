#include "kube/paging_guard.h"

#include "util/format.h"

namespace cbp::kube {

Status PagingGuard::Next(const std::string& continueToken) {
  if (++pages_ > kMaxListPages) {
    return Fail(Errorf("the list did not end after %d pages", static_cast<long long>(kMaxListPages)));
  }
  if (continueToken.empty()) return {};
  if (!seen_.insert(continueToken).second) {
    return Fail(Errorf("the server handed out the continue token %q twice", continueToken));
  }
  return {};
}

}  // namespace cbp::kube
