// The stream pump: one thread that moves bytes between every stream's
// socket pair and the session. It reads what the user wrote (as much as the
// peer's window allows) into data frames, writes received bytes into the
// pair, grants window back as the bytes are delivered, passes FIN and RST
// on, and tears streams down. Pair descriptors are watched edge-triggered;
// the readable/writable flags remember the last edge until a call returns
// EAGAIN.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "plugin/framework/mux/session.h"
#include "util/system_error.h"

namespace cbp::mux {
namespace {

constexpr uint64_t kWakeKey = 0;
constexpr std::size_t kReadChunk = 65536;  // largest data frame the pump makes
constexpr std::size_t kMaxWriteChunks = 16;
constexpr int kMaxEvents = 64;

}  // namespace

void Session::MarkDirtyLocked(Stream& s) {
  if (!s.dirty) {
    s.dirty = true;
    dirty_.push_back(s.id);
  }
  if (!pumpSignalled_) {
    pumpSignalled_ = true;
    SignalEvent(pumpEvent_);
  }
}

void Session::PumpLoop() {
  epoll_event events[kMaxEvents];
  while (true) {
    int timeout = 0;
    if (active_.empty()) {
      timeout = halfClosedTimers_.empty() ? -1 : MillisUntil(halfClosedTimers_.begin()->first);
    }
    const int n = ::epoll_wait(epoll_, events, kMaxEvents, timeout);
    if (n < 0 && errno != EINTR) {
      Terminate(SystemError("wait for stream events", "", errno), EndKind::kFailure,
                kGoAwayInternalError);
      break;
    }
    {
      std::lock_guard lk(mu_);
      if (closed_) break;
      const auto activate = [&](Stream& s) {
        if (!s.active) {
          s.active = true;
          active_.push_back(s.id);
        }
      };
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeKey) {
          DrainEvent(pumpEvent_);
          pumpSignalled_ = false;
          continue;
        }
        const auto it = streams_.find(static_cast<uint32_t>(events[i].data.u64));
        if (it == streams_.end()) continue;
        const uint32_t ev = events[i].events;
        if ((ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) it->second->readable = true;
        if ((ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) it->second->writable = true;
        activate(*it->second);
      }
      for (uint32_t id : dirty_) {
        const auto it = streams_.find(id);
        if (it == streams_.end()) continue;
        it->second->dirty = false;
        activate(*it->second);
      }
      dirty_.clear();
    }
    RunTimers();
    // One step per stream and round, so that one busy stream cannot starve
    // the others or the event wait.
    std::vector<uint32_t> round;
    round.swap(active_);
    for (uint32_t id : round) {
      const bool more = PumpStream(id);
      std::lock_guard lk(mu_);
      const auto it = streams_.find(id);
      if (it == streams_.end()) continue;
      if (more) {
        active_.push_back(id);
      } else {
        it->second->active = false;
      }
    }
  }
  std::lock_guard lk(mu_);
  CloseAllStreamsLocked();
}

bool Session::PumpStream(uint32_t id) {
  std::unique_lock lk(mu_);
  if (closed_) return false;
  const auto it = streams_.find(id);
  if (it == streams_.end()) return false;
  // Only this thread erases streams, so `s` outlives the unlocked calls.
  Stream& s = *it->second;
  if (s.reset) {
    TearDownLocked(s);
    return false;
  }
  if (s.inner < 0) return false;  // waiting in the accept backlog
  if (!s.registered) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, s.inner, &ev) < 0) {
      ResetLocally(s, "cannot watch stream");
      TearDownLocked(s);
      return false;
    }
    s.registered = true;
    s.readable = true;
    s.writable = true;
  }
  bool more = false;
  WriteInbound(lk, s, more);
  if (!s.reset && s.remoteFin && s.inbound.empty() && !s.innerWriteShut) {
    ::shutdown(s.inner, SHUT_WR);  // the user reads end of data
    s.innerWriteShut = true;
  }
  if (!s.reset) ReadOutbound(lk, s, more);
  if (s.reset || (s.localFin && s.innerWriteShut)) {
    TearDownLocked(s);
    return false;
  }
  return more;
}

void Session::WriteInbound(std::unique_lock<std::mutex>& lk, Stream& s, bool& more) {
  if (!s.writable || s.inbound.empty()) return;
  std::vector<Chunk> taken;
  iovec iov[kMaxWriteChunks];
  while (!s.inbound.empty() && taken.size() < kMaxWriteChunks) {
    iov[taken.size()] = {s.inbound.front().Begin(), s.inbound.front().Remaining()};
    taken.push_back(std::move(s.inbound.front()));
    s.inbound.pop_front();
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = taken.size();
  const int fd = s.inner;
  lk.unlock();
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  lk.lock();
  std::size_t left = n > 0 ? static_cast<std::size_t>(n) : 0;
  for (Chunk& c : taken) {
    const std::size_t used = std::min(left, c.Remaining());
    c.offset += used;
    left -= used;
  }
  for (auto c = taken.rbegin(); c != taken.rend(); ++c) {
    if (c->Remaining() > 0) s.inbound.push_front(std::move(*c));
  }
  if (n > 0) {
    more = true;
    s.consumed += static_cast<uint32_t>(n);
    // Grant the delivered bytes back once they make up half the window; no
    // more data comes after the peer's FIN.
    if (!s.remoteFin && s.consumed >= config_.maxStreamWindow / 2) {
      EnqueueControlLocked(kTypeWindowUpdate, 0, s.id, s.consumed);
      s.recvWindow += s.consumed;
      s.consumed = 0;
    }
  } else if (err == EAGAIN || err == EWOULDBLOCK) {
    s.writable = false;
  } else {
    // The user closed its end while the peer's bytes still arrive.
    ResetLocally(s, "stream closed by its user with data unread");
  }
}

void Session::ReadOutbound(std::unique_lock<std::mutex>& lk, Stream& s, bool& more) {
  if (!s.readable || s.phase != Stream::Phase::kEstablished || s.localFin || s.sendWindow == 0) return;
  const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(s.sendWindow, kReadChunk));
  Chunk buf = spare_.data ? std::move(spare_) : Chunk::Allocate(kReadChunk);
  const int fd = s.inner;
  lk.unlock();
  ssize_t n;
  do {
    n = ::read(fd, buf.data.get(), want);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  lk.lock();
  if (n > 0) {
    more = true;
    const auto got = static_cast<std::size_t>(n);
    Chunk payload;
    if (got < kReadChunk / 2) {
      // Small reads get a block of their own size; the big one is reused.
      payload = Chunk::Allocate(got);
      std::memcpy(payload.data.get(), buf.data.get(), got);
      spare_ = std::move(buf);
    } else {
      payload = std::move(buf);
      payload.size = got;
    }
    if (s.reset) return;  // reset by the peer meanwhile: the bytes have nowhere to go
    s.sendWindow -= got;
    EnqueueLocked(FrameHeader{kProtocolVersion, kTypeData, 0, s.id, static_cast<uint32_t>(got)},
                  std::move(payload));
    return;
  }
  spare_ = std::move(buf);
  if (n == 0 || err == ECONNRESET) {
    // The user closed or shut down its writing side.
    s.localFin = true;
    s.readable = false;
    EnqueueControlLocked(kTypeWindowUpdate, kFlagFin, s.id, 0);
    if (!s.remoteFin) {
      s.halfClosedDeadline = Clock::now() + config_.halfClosedTimeout;
      halfClosedTimers_.emplace(s.halfClosedDeadline, s.id);
    }
  } else if (err == EAGAIN || err == EWOULDBLOCK) {
    s.readable = false;
  } else {
    ResetLocally(s, "stream read failed");
  }
}

void Session::ResetLocally(Stream& s, std::string_view why) {
  if (s.reset) return;
  s.reset = true;
  s.sendRst = true;
  Log("debug", "resetting stream", {{"stream", Sprintf("%d", s.id)}, {"reason", std::string(why)}});
  MarkDirtyLocked(s);
}

void Session::TearDownLocked(Stream& s) {
  const uint32_t id = s.id;
  if (s.sendRst) EnqueueControlLocked(kTypeWindowUpdate, kFlagRst, id, 0);
  if (s.inner >= 0) {
    if (s.registered) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, s.inner, nullptr);
    ::close(s.inner);
    s.inner = -1;
  }
  if (s.phase == Stream::Phase::kSynReceived) std::erase(acceptQueue_, id);
  Log("debug", "stream closed", {{"stream", Sprintf("%d", id)}});
  streams_.erase(id);
  stateCv_.notify_all();  // an Open waiting for this stream
}

void Session::RunTimers() {
  const auto now = Clock::now();
  std::lock_guard lk(mu_);
  while (!halfClosedTimers_.empty() && halfClosedTimers_.begin()->first <= now) {
    const auto [when, id] = *halfClosedTimers_.begin();
    halfClosedTimers_.erase(halfClosedTimers_.begin());
    const auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    Stream& s = *it->second;
    if (s.localFin && !s.remoteFin && s.halfClosedDeadline == when) {
      ResetLocally(s, "half-closed stream timed out");
    }
  }
}

void Session::CloseAllStreamsLocked() {
  for (auto& [id, s] : streams_) {
    if (s->inner < 0) continue;
    if (s->registered) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, s->inner, nullptr);
    ::close(s->inner);
    s->inner = -1;
    s->registered = false;
  }
}

}  // namespace cbp::mux
