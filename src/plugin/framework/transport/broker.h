// The connection broker: holds the connection information that the host
// sends for brokered connections until a brokered listener claims it. This
// process opens no brokered connections of its own, so what is not claimed
// is dropped after a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "plugin/grpc_plugin.pb.h"
#include "util/error.h"

namespace cbp {

class Broker {
 public:
  // A broker that drops a held message `holdFor` after it arrived.
  explicit Broker(std::chrono::milliseconds holdFor = std::chrono::seconds(5));
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts the dispatch loop.
  void Start();

  // Hands one message of the host's stream to the dispatch loop. Fails with
  // "broker closed" after Close.
  Status Deliver(plugin::ConnInfo info);

  // Takes the held message for `serviceId`, waiting up to `timeout` for it.
  // Fails with "broker closed" after Close, and with "timeout waiting for
  // connection info" when none came.
  Result<plugin::ConnInfo> Claim(std::uint32_t serviceId, std::chrono::milliseconds timeout);

  // How many messages are held now.
  std::size_t HeldCount();

  // Ends the dispatch loop and drops everything held. Idempotent.
  void Close();

  // Whether Close was called.
  bool Closed();

 private:
  struct Held {
    plugin::ConnInfo info;
    std::chrono::steady_clock::time_point dropAt;
  };
  void DispatchLoop();

  const std::chrono::milliseconds holdFor_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<plugin::ConnInfo> incoming_;
  std::list<Held> held_;  // in arrival order, so drop times ascend
  bool closed_ = false;
  std::mutex joinMu_;  // one Close joins the loop, concurrent ones wait
  std::thread loop_;
};

}  // namespace cbp
