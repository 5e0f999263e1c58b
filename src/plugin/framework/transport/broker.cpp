/*
 * Matches connection messages from Deliver with Claim calls by service id, using two queues under
 * one mutex. Deliver fills incoming_, the dispatch thread moves entries to held_ with a drop time,
 * and Claim searches held_ alone, so Start must have been called for a claim to succeed.
 */
#include "plugin/framework/transport/broker.h"

namespace cbp {

Broker::Broker(std::chrono::milliseconds holdFor) : holdFor_(holdFor) {}

Broker::~Broker() { Close(); }

void Broker::Start() { loop_ = std::thread([this] { DispatchLoop(); }); }

Status Broker::Deliver(plugin::ConnInfo info) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Fail(Error::New("broker closed"));
  incoming_.push_back(std::move(info));
  changed_.notify_all();
  return {};
}

void Broker::DispatchLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!closed_) {
    const auto now = std::chrono::steady_clock::now();
    while (!incoming_.empty()) {
      held_.push_back({std::move(incoming_.front()), now + holdFor_});
      incoming_.pop_front();
      changed_.notify_all();  // a claim may be waiting for it
    }
    while (!held_.empty() && held_.front().dropAt <= now) held_.pop_front();
    if (held_.empty()) {
      // With nothing held there is no drop time to wake for, so only a delivery or Close ends this
      // wait.
      changed_.wait(lock, [&] { return closed_ || !incoming_.empty(); });
    } else {
      const auto dropAt = held_.front().dropAt;
      changed_.wait_until(lock, dropAt, [&] { return closed_ || !incoming_.empty(); });
    }
  }
}

Result<plugin::ConnInfo> Broker::Claim(std::uint32_t serviceId,
                                       std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (closed_) return Fail(Error::New("broker closed"));
    // Takes the oldest match; a duplicate id stays held for another claim or until it expires.
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->info.service_id() == serviceId) {
        plugin::ConnInfo info = std::move(it->info);
        held_.erase(it);
        return info;
      }
    }
    // The deadline is fixed before the loop, so wake-ups for other ids do not prolong the wait.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A message may have arrived just as the time ran out; if so, the loop goes round once more
      // and takes it.
      bool present = false;
      for (const Held& h : held_) present = present || h.info.service_id() == serviceId;
      if (!present) return Fail(Error::New("timeout waiting for connection info"));
    }
  }
}

std::size_t Broker::HeldCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return held_.size() + incoming_.size();
}

void Broker::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    incoming_.clear();
    held_.clear();
    changed_.notify_all();
  }
  // mu_ is already released here, because the loop needs it to see closed_ and finish.
  std::lock_guard<std::mutex> joinLock(joinMu_);
  if (loop_.joinable()) loop_.join();
}

bool Broker::Closed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

}  // namespace cbp
