#include "kube/credential_cache.h"

#include "kube/exec_plugin.h"

namespace cbp::kube {

CredentialCache::CredentialCache()
    : CredentialCache([] { return std::chrono::system_clock::now(); }, RunExecPlugin) {}

CredentialCache::CredentialCache(Clock now, Runner run)
    : now_(std::move(now)), run_(std::move(run)) {}

Result<std::shared_ptr<const ExecCredential>> CredentialCache::Get(const ExecConfig& exec,
                                                                   const ExecClusterInfo& cluster) {
  std::lock_guard lock(mu_);
  if (cached_ && cachedFor_ == exec && (!cached_->Expiry || now_() <= *cached_->Expiry)) {
    return cached_;
  }
  cached_.reset();
  ++runs_;
  auto cred = run_(exec, cluster);
  if (!cred) return Fail(cred.error());
  cachedFor_ = exec;
  cached_ = std::make_shared<const ExecCredential>(std::move(*cred));
  return cached_;
}

void CredentialCache::Invalidate(const std::shared_ptr<const ExecCredential>& used) {
  std::lock_guard lock(mu_);
  if (used && cached_ == used) cached_.reset();
}

long CredentialCache::Runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

}  // namespace cbp::kube
