// The loop that takes each connection a source yields and passes it on.
#pragma once

#include <functional>
#include <thread>

#include "plugin/framework/transport/connection_handler.h"
#include "plugin/framework/transport/connection_source.h"

namespace cbp {

class AcceptLoop {
 public:
  // A loop from `source` to `handler` (both outlive it). `onFailure` is
  // called once, on the loop's thread, when the source fails.
  AcceptLoop(ConnectionSource& source, ConnectionHandler& handler,
             std::function<void(const Error&)> onFailure)
      : source_(source), handler_(handler), onFailure_(std::move(onFailure)) {}
  ~AcceptLoop() { Join(); }
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Starts the loop on a thread of its own. It ends when the source is
  // closed or fails.
  void Start();

  // Waits for the loop to end (close the source first).
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  ConnectionSource& source_;
  ConnectionHandler& handler_;
  std::function<void(const Error&)> onFailure_;
  std::thread thread_;
};

}  // namespace cbp
