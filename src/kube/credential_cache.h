// Credentials obtained from a credential plugin, shared by every client made
// from one configuration so the plugin runs once per credential lifetime.
#pragma once

#include <chrono>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "kube/exec_config.h"
#include "kube/exec_credential.h"
#include "util/error.h"

namespace cbp::kube {

class CredentialCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Runs the plugin; replaceable so tests can count runs or avoid processes.
  using Runner = std::function<Result<ExecCredential>(const ExecConfig&, const ExecClusterInfo&)>;

  // A cache on the system clock that runs the real plugin.
  CredentialCache();
  // A cache with its own clock and plugin runner (tests).
  CredentialCache(Clock now, Runner run);

  // The cached credential for `exec` while it has not expired; otherwise runs
  // the plugin and caches its answer. Thread-safe: the plugin runs without
  // the cache locked, and concurrent callers wait for that one run (and its
  // failure) instead of starting their own; a waiter whose caller gives up
  // stops waiting.
  Result<std::shared_ptr<const ExecCredential>> Get(const ExecConfig& exec,
                                                    const ExecClusterInfo& cluster);

  // Forgets `used` if it is still the cached credential, so that the next
  // Get runs the plugin again (the server refused it).
  void Invalidate(const std::shared_ptr<const ExecCredential>& used);

  // How many times the plugin ran.
  long Runs() const;

 private:
  Clock now_;
  Runner run_;
  mutable std::mutex mu_;
  std::condition_variable ran_;
  ExecConfig cachedFor_;
  std::shared_ptr<const ExecCredential> cached_;
  long runs_ = 0;
  // The run in flight, if any, and how the last run ended.
  bool running_ = false;
  long finished_ = 0;
  std::optional<Error> lastFailure_;
};

}  // namespace cbp::kube
