// Keeps the terminal's interrupt (SIGINT) from ending the process, and lets
// a termination request (SIGTERM) end it only once the socket file is gone:
// both signals are taken by one watching thread.
#pragma once

#include <functional>
#include <thread>

#include "plugin/framework/transport/transport_logger.h"
#include "util/error.h"
#include "util/unique_fd.h"

namespace cbp {

// Blocks SIGINT and SIGTERM in the calling thread. Threads started
// afterwards inherit the mask, so call it before any thread is started: the
// signals then wait for the watcher instead of acting on the process.
void BlockWatchedSignals();

class InterruptWatcher {
 public:
  InterruptWatcher() = default;
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // Starts the watching thread. Each interrupt is logged at trace level as
  // "plugin received interrupt signal, ignoring" with "count", the number
  // received so far (from 1). A SIGTERM (also one that arrived while the
  // signals were blocked) is logged, `onTerminate` runs (it removes the
  // socket file), the held log lines are written, and the process is ended
  // by SIGTERM as it would have been without the watcher. The signals must
  // already be blocked in every thread (BlockWatchedSignals).
  Status Start(TransportLogger log, std::function<void()> onTerminate);

  // Ends the watching thread. The signals stay blocked, so one that
  // arrives afterwards does not end the process. Idempotent.
  void Stop();

 private:
  UniqueFd signals_;  // a signalfd for SIGINT and SIGTERM
  UniqueFd stop_;     // an eventfd: readable once Stop was called
  std::thread thread_;
};

}  // namespace cbp
