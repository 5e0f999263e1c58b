// A one-way signal that the server is stopping, for handlers that wait on
// something else (a host that does not cancel, a chunk that never comes).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace cbp {

class StopSignal {
 public:
  // Fires the signal and wakes every waiter. Idempotent.
  void Fire() {
    std::lock_guard<std::mutex> lock(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  // Whether the signal has fired.
  bool Fired() {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }
  // Waits until the signal fires or `timeout` passes; true when it fired.
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return fired_; });
  }
  // Waits until the signal fires.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return fired_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace cbp
