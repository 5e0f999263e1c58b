// A stand-in for a Qelvar infrastructure provider's controllers, for tests
// that run Cluster API's own controllers: it marks as provisioned the
// QelvarClusters and QelvarMachines that stand for something that exists
// (a list it is given: those restored from a backup) and nothing else. It
// only patches their status; it never creates or deletes an object, so an
// infrastructure object that Cluster API creates stays unprovisioned, as a
// VM not yet built would.
#pragma once

#include <atomic>
#include <chrono>
#include <vector>

#include "kube/client_config.h"
#include "provisioned_status.h"
#include "util/error.h"

namespace cbp::qelvar {

class QelvarProvider {
 public:
  QelvarProvider(kube::ClientConfig config, std::vector<ExistingInfrastructure> existing);

  // One pass: lists both kinds in every namespace and patches the status of
  // each listed existing object whose status does not say provisioned yet.
  // Returns the number of objects patched.
  Result<int> ReconcileOnce();

  // Passes every `interval` until `stop` is set; a failed pass is reported
  // on standard error and retried at the next one.
  void Run(std::chrono::milliseconds interval, const std::atomic<bool>& stop);

  // Objects patched so far.
  int Patched() const { return patched_; }

 private:
  kube::ClientConfig config_;
  std::vector<ExistingInfrastructure> existing_;
  int patched_ = 0;
};

}  // namespace cbp::qelvar
