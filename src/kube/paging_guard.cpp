/*
 * Fetches a list page by page, following each continue token until an empty one, and starts over
 * at most once if a token expires midway.
 */
#include "kube/paging_guard.h"

#include "kube/api_errors.h"
#include "util/format.h"

namespace cbp::kube {

Status PagingGuard::Next(const std::string& continueToken) {
  // Counted before the empty-token test, so even a final page fails once it exceeds kMaxListPages.
  if (++pages_ > kMaxListPages) {
    return Fail(Errorf("the list did not end after %d pages", static_cast<long long>(kMaxListPages)));
  }
  if (continueToken.empty()) return {};
  if (!seen_.insert(continueToken).second) {
    return Fail(Errorf("the server handed out the continue token %q twice", continueToken));
  }
  return {};
}

Status ReadPages(ListOptions options, const std::function<Result<std::string>(const ListOptions&)>& page,
                 const std::function<void()>& restart) {
  const std::string start = options.Continue;
  bool again = false;
  PagingGuard guard;
  while (true) {
    Result<std::string> next = page(options);
    if (!next) {
      if (again) {
        return Fail(Wrapf(next.error(), "listing again from the start after the server expired its continue token"));
      }
      // Only a token received during this call earns a restart; an expired starting token would
      // just fail again.
      if (!IsGone(next.error()) || options.Continue.empty() || options.Continue == start) {
        return Fail(next.error());
      }
      again = true;
      if (restart) restart();
      options.Continue = start;
      // The new pass may meet tokens from the abandoned one, which the old guard would refuse as
      // repeats.
      guard = PagingGuard();
      continue;
    }
    if (Status ok = guard.Next(*next); !ok) return ok;
    if (next->empty()) return {};
    options.Continue = std::move(*next);
  }
}

}  // namespace cbp::kube
