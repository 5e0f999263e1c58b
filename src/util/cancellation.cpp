/*
 * Keeps a per-thread stack of cancellation checks; scopes must end in reverse order, on their own
 * thread.
 */
#include "util/cancellation.h"

namespace cbp {
namespace {
thread_local CancellationScope* current = nullptr;
}  // namespace

CancellationScope::CancellationScope(std::function<bool()> cancelled)
    : cancelled_(std::move(cancelled)), outer_(current) {
  current = this;
}

CancellationScope::~CancellationScope() { current = outer_; }

bool CancellationScope::Active() { return current != nullptr; }

bool CancellationScope::Cancelled() {
  // An empty check reports false, even inside a cancelled outer scope.
  return current != nullptr && current->cancelled_ && current->cancelled_();
}

}  // namespace cbp
