// Lets long blocking work notice that the caller it serves has gone away
// (a remote call whose deadline passed or whose client hung up). A scope
// installs a check for the current thread; blocking reads poll it, so an
// abandoned call frees its thread instead of waiting on a slow peer.
#pragma once

#include <functional>

namespace cbp {

class CancellationScope {
 public:
  // Installs `cancelled` for this thread until the scope ends; scopes nest.
  explicit CancellationScope(std::function<bool()> cancelled);
  ~CancellationScope();
  CancellationScope(const CancellationScope&) = delete;
  CancellationScope& operator=(const CancellationScope&) = delete;

  // Whether this thread runs inside a scope.
  static bool Active();
  // Whether the innermost scope of this thread reports cancellation; false
  // outside any scope.
  static bool Cancelled();

 private:
  std::function<bool()> cancelled_;
  CancellationScope* outer_;
};

}  // namespace cbp
