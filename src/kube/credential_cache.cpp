/*
 * Runs a credential plugin at most once at a time and shares its result among threads. Get returns
 * the cached credential while it fits the config and has not expired; otherwise it waits for a run
 * in progress or starts one itself. The state is guarded by mu_, which is released while the
 * plugin runs so that others can wait or be cancelled.
 */
#include "kube/credential_cache.h"

#include "kube/exec_plugin.h"
#include "util/cancellation.h"

namespace cbp::kube {

CredentialCache::CredentialCache()
    : CredentialCache([] { return std::chrono::system_clock::now(); }, RunExecPlugin) {}

CredentialCache::CredentialCache(Clock now, Runner run)
    : now_(std::move(now)), run_(std::move(run)) {}

Result<std::shared_ptr<const ExecCredential>> CredentialCache::Get(const ExecConfig& exec,
                                                                   const ExecClusterInfo& cluster) {
  std::unique_lock lock(mu_);
  while (true) {
    if (cached_ && cachedFor_ == exec && (!cached_->Expiry || now_() <= *cached_->Expiry)) {
      return cached_;
    }
    if (!running_) break;
    // Another caller runs the plugin: wait for its answer.
    const long awaited = finished_ + 1;
    while (running_ && finished_ < awaited) {
      // The timed wait below leads back here about every 100 ms, so a cancelled caller need not
      // sit out the plugin.
      if (CancellationScope::Cancelled()) {
        return Fail(Errorf("the call was cancelled by its caller"));
      }
      ran_.wait_for(lock, std::chrono::milliseconds(100));
    }
    // A waiter takes over the failure of the run it awaited rather than running the plugin again.
    if (finished_ >= awaited && lastFailure_ && !(cached_ && cachedFor_ == exec)) {
      return Fail(*lastFailure_);
    }
  }
  cached_.reset();
  ++runs_;
  running_ = true;
  lock.unlock();
  auto cred = run_(exec, cluster);
  lock.lock();
  running_ = false;
  ++finished_;
  if (!cred) {
    lastFailure_ = cred.error();
    ran_.notify_all();
    return Fail(cred.error());
  }
  lastFailure_.reset();
  cachedFor_ = exec;
  cached_ = std::make_shared<const ExecCredential>(std::move(*cred));
  ran_.notify_all();
  return cached_;
}

void CredentialCache::Invalidate(const std::shared_ptr<const ExecCredential>& used) {
  std::lock_guard lock(mu_);
  // Comparing pointers keeps a newer credential: only the one the caller used is dropped.
  if (used && cached_ == used) cached_.reset();
}

long CredentialCache::Runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

}  // namespace cbp::kube
