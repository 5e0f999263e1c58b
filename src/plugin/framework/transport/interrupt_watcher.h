// Keeps the terminal's interrupt (SIGINT) from ending the process: every
// interrupt is taken by one watching thread, counted and logged.
#pragma once

#include <thread>

#include "plugin/framework/transport/transport_logger.h"
#include "util/error.h"
#include "util/unique_fd.h"

namespace cbp {

// Blocks SIGINT in the calling thread. Threads started afterwards inherit
// the mask, so call it before any thread is started: an interrupt then
// waits for the watcher instead of ending the process.
void BlockInterrupts();

class InterruptWatcher {
 public:
  InterruptWatcher() = default;
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // Starts the watching thread. Each interrupt is logged at trace level as
  // "plugin received interrupt signal, ignoring" with "count", the number
  // received so far (from 1). Interrupts must already be blocked in every
  // thread (BlockInterrupts).
  Status Start(TransportLogger log);

  // Ends the watching thread. Interrupts stay blocked, so one that arrives
  // afterwards still does not end the process. Idempotent.
  void Stop();

 private:
  UniqueFd signals_;  // a signalfd for SIGINT
  UniqueFd stop_;     // an eventfd: readable once Stop was called
  std::thread thread_;
};

}  // namespace cbp
