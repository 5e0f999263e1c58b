/*
 * Runs the life of a session: start, opening and accepting streams, pings and the end. Callers
 * queue control frames under mu_ and then wait on stateCv_ for state that other threads change.
 * The first Terminate fixes the cause and wakes the waiters; Close then joins the threads before
 * it closes the descriptors. Moving stream bytes is left to the pump, which MarkDirtyLocked tells
 * about each new stream.
 */
#include "plugin/framework/mux/session.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "util/system_error.h"

namespace cbp::mux {
namespace {

std::pair<std::string, std::string> StreamField(uint32_t id) { return {"stream", Sprintf("%d", id)}; }

}  // namespace

Session::Session(int fd, Role role, Config config, LogFunc log)
    : fd_(fd),
      role_(role),
      config_(std::move(config)),
      log_(std::move(log)),
      nextStreamId_(role == Role::kServer ? 2 : 1) {}

Result<std::shared_ptr<Session>> Session::Start(int fd, Role role, Config config, LogFunc log) {
  if (fd < 0) return Fail(Errorf("invalid connection descriptor %d", fd));
  if (auto valid = ValidateConfig(config); !valid) {
    ::close(fd);
    return Fail(valid.error());
  }
  // The constructor is private, so make_shared cannot be used. From here the session owns fd, and
  // a failed Init is cleaned up through Close.
  std::shared_ptr<Session> session(new Session(fd, role, std::move(config), std::move(log)));
  if (auto started = session->Init(); !started) {
    session->Close();
    return Fail(started.error());
  }
  return session;
}

Status Session::Init() {
  if (auto st = SetNonBlocking(fd_); !st) return st;
  closeEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (closeEvent_ < 0) return Fail(SystemError("create event counter", "", errno));
  pumpEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (pumpEvent_ < 0) return Fail(SystemError("create event counter", "", errno));
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return Fail(SystemError("create epoll set", "", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // stream id 0 is never a stream: the pump's wake-up
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, pumpEvent_, &ev) < 0) {
    return Fail(SystemError("watch event counter", "", errno));
  }
  // The descriptors above must exist before a thread uses them. If a later thread fails to start,
  // those already running are joined by the Close in Start.
  try {
    receiver_ = std::thread([this] { ReceiveLoop(); });
    sender_ = std::thread([this] { SendLoop(); });
    pump_ = std::thread([this] { PumpLoop(); });
    if (config_.enableKeepAlive) keepAlive_ = std::thread([this] { KeepAliveLoop(); });
  } catch (const std::system_error& e) {
    return Fail(Errorf("start session thread: %s", e.what()));
  }
  return {};
}

Session::~Session() { Close(); }

// closeMu_ is held through the joins, so a second concurrent Close returns only once everything is
// released. It must not run on one of the session's own threads, which would then join itself.
void Session::Close() {
  Terminate(Errorf("session shutdown"), EndKind::kLocal);
  std::lock_guard guard(closeMu_);
  if (joined_) return;
  joined_ = true;
  for (std::thread* t : {&receiver_, &sender_, &pump_, &keepAlive_}) {
    if (t->joinable()) t->join();
  }
  {
    std::lock_guard lk(mu_);
    // Covers the case where the pump never started; streams whose inner is already -1 are skipped.
    // It must come before epoll_ is closed, since registered streams are removed from that set.
    CloseAllStreamsLocked();
    sendQueue_.clear();
    queuedControl_ = 0;
  }
  for (int fd : {epoll_, pumpEvent_, closeEvent_, fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool Session::IsClosed() const { return closedFlag_.load(); }

Error Session::Wait() {
  std::unique_lock lk(mu_);
  stateCv_.wait(lk, [&] { return closed_; });
  return *cause_;
}

void Session::Terminate(Error cause, EndKind kind, std::optional<uint32_t> goAwayCode) {
  std::lock_guard lk(mu_);
  TerminateLocked(std::move(cause), kind, goAwayCode);
}

// Only the first call counts, so a Close after a failure leaves the failure as the cause that Wait
// returns. closed_ and cause_ change under one hold of mu_; whoever sees closed_ there may
// dereference cause_.
void Session::TerminateLocked(Error cause, EndKind kind, std::optional<uint32_t> goAwayCode) {
  if (closed_) return;
  closed_ = true;
  closedFlag_.store(true);
  if (goAwayCode) finalFrame_ = FrameHeader{kProtocolVersion, kTypeGoAway, 0, 0, *goAwayCode};
  switch (kind) {
    case EndKind::kLocal:
      Log("debug", "session closed");
      break;
    case EndKind::kOrderly:
      Log("debug", "session ended", {{"reason", cause.Text()}});
      break;
    case EndKind::kFailure:
      Log("error", "session failed", {{"error", cause.Text()}});
      break;
  }
  cause_ = std::move(cause);
  stateCv_.notify_all();
  sendCv_.notify_all();
  // Condition variables do not reach threads blocked in poll or epoll_wait; the event counters do.
  // They are still -1 when Init failed early.
  if (closeEvent_ >= 0) SignalEvent(closeEvent_);
  if (pumpEvent_ >= 0) SignalEvent(pumpEvent_);
}

void Session::Log(std::string_view level, std::string_view message,
                  std::vector<std::pair<std::string, std::string>> fields) const {
  if (log_) log_(level, message, fields);
}

bool Session::PeerOwnsId(uint32_t id) const {
  const bool odd = (id % 2) == 1;
  return role_ == Role::kServer ? odd : !odd;
}

Result<int> Session::Accept() { return AcceptUntil(std::nullopt); }

Result<int> Session::AcceptFor(std::chrono::milliseconds timeout) {
  return AcceptUntil(Clock::now() + timeout);
}

Result<int> Session::AcceptUntil(std::optional<Clock::time_point> deadline) {
  std::unique_lock lk(mu_);
  while (true) {
    const auto ready = [&] { return closed_ || !acceptQueue_.empty(); };
    if (!deadline) {
      stateCv_.wait(lk, ready);
    } else if (!stateCv_.wait_until(lk, *deadline, ready)) {
      return Fail(Errorf("timed out waiting for connection to be established"));
    }
    // The end of the session wins over streams still queued.
    if (closed_) return Fail(*cause_);
    const uint32_t id = acceptQueue_.front();
    acceptQueue_.pop_front();
    const auto it = streams_.find(id);
    // An id whose stream is gone or no longer waiting is dropped, and the wait goes on with the
    // same deadline.
    if (it == streams_.end() || it->second->phase != Stream::Phase::kSynReceived) continue;
    Stream& s = *it->second;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
      Error err = SystemError("create stream socket pair", "", errno);
      ResetLocally(s, "no socket pair");
      return Fail(err);
    }
    if (auto st = SetNonBlocking(pair[0]); !st) {
      ::close(pair[0]);
      ::close(pair[1]);
      ResetLocally(s, "no socket pair");
      return Fail(st.error());
    }
    // pair[0] now belongs to the stream, pair[1] goes to the caller.
    s.inner = pair[0];
    s.phase = Stream::Phase::kEstablished;
    // The window grows here by the same amount the ACK announces, so both ends agree. A
    // maxStreamWindow of 1048576 gives 1048576 - 262144 = 786432; the default gives 0.
    s.recvWindow += WindowDelta();
    EnqueueControlLocked(kTypeWindowUpdate, kFlagAck, id, WindowDelta());
    // The pump passes over a stream while inner is negative, so it must be told that there is now
    // a descriptor to watch.
    MarkDirtyLocked(s);
    Log("debug", "stream accepted", {StreamField(id)});
    return pair[1];
  }
}

Result<int> Session::Open() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
    return Fail(SystemError("create stream socket pair", "", errno));
  }
  if (auto st = SetNonBlocking(pair[0]); !st) {
    ::close(pair[0]);
    ::close(pair[1]);
    return Fail(st.error());
  }
  std::unique_lock lk(mu_);
  // Closes both ends, so it may be used only until the stream takes over pair[0].
  const auto refuse = [&](Error err) -> Result<int> {
    ::close(pair[0]);
    ::close(pair[1]);
    return Fail(std::move(err));
  };
  if (closed_) return refuse(*cause_);
  if (remoteGoAway_) return refuse(Errorf("remote end is not accepting connections"));
  // Keeps the += 2 below from wrapping round to used ids: a client's last id is 4294967293, a
  // server's 4294967292.
  if (nextStreamId_ > UINT32_MAX - 2) return refuse(Errorf("stream ids exhausted"));
  const uint32_t id = nextStreamId_;
  nextStreamId_ += 2;
  auto stream = std::make_unique<Stream>(id, Stream::Phase::kSynSent);
  stream->inner = pair[0];  // from now on the stream owns it
  stream->recvWindow += WindowDelta();
  streams_.emplace(id, std::move(stream));
  EnqueueControlLocked(kTypeWindowUpdate, kFlagSyn, id, WindowDelta());

  Stream* s = nullptr;
  // Looks the stream up by id on each check, because the pump may erase it while the wait has
  // released mu_.
  const auto settled = [&] {
    const auto it = streams_.find(id);
    s = it == streams_.end() ? nullptr : it->second.get();
    return closed_ || s == nullptr || s->reset || s->phase == Stream::Phase::kEstablished;
  };
  const bool inTime = stateCv_.wait_until(lk, Clock::now() + config_.openTimeout, settled);
  // Only the user's end is closed here; the pump closes pair[0] when it tears the stream down.
  if (closed_ || s == nullptr || s->reset || !inTime) {
    ::close(pair[1]);
    if (closed_) return Fail(*cause_);
    if (s == nullptr || s->reset) return Fail(Errorf("stream %d was reset by remote end", id));
    // Only marks the stream; the pump then queues the RST and erases it.
    ResetLocally(*s, "open timeout");
    return Fail(Errorf("timed out waiting for stream %d to be accepted", id));
  }
  MarkDirtyLocked(*s);  // the pump starts moving its bytes
  Log("debug", "stream opened", {StreamField(id)});
  return pair[1];
}

Result<std::chrono::microseconds> Session::Ping() { return PingWithin(config_.pingTimeout); }

Result<std::chrono::microseconds> Session::PingWithin(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (closed_) return Fail(*cause_);
  const uint32_t id = nextPingId_++;
  // Registered before the frame is queued, so the entry exists when the answer comes; no value
  // means unanswered.
  pings_[id] = std::nullopt;
  const auto start = Clock::now();
  EnqueueControlLocked(kTypePing, kFlagSyn, 0, id);
  stateCv_.wait_until(lk, start + timeout, [&] { return closed_ || pings_[id].has_value(); });
  const std::optional<Clock::time_point> answered = pings_[id];
  pings_.erase(id);
  // An answer counts even if the session has ended meanwhile, and the round trip runs to the
  // recorded answer time, not to this thread's wake-up.
  if (answered) return std::chrono::duration_cast<std::chrono::microseconds>(*answered - start);
  if (closed_) return Fail(*cause_);
  return Fail(Errorf("ping timeout"));
}

void Session::KeepAliveLoop() {
  while (true) {
    {
      std::unique_lock lk(mu_);
      // Waiting on stateCv_ lets the end of the session cut the interval short. The block releases
      // mu_ before PingWithin locks it again. With the defaults, a peer that falls silent right
      // after an answer is noticed after about 30 + 10 = 40 seconds.
      if (stateCv_.wait_for(lk, config_.keepAliveInterval, [&] { return closed_; })) return;
    }
    if (auto rtt = PingWithin(config_.pingTimeout); !rtt) {
      // Has no effect if the ping failed because the session had already ended.
      Terminate(Errorf("keepalive timeout"), EndKind::kFailure);
      return;
    }
  }
}

void Session::GoAway() {
  std::lock_guard lk(mu_);
  if (closed_ || localGoAway_) return;
  localGoAway_ = true;
  EnqueueControlLocked(kTypeGoAway, 0, 0, kGoAwayNormal);
  Log("debug", "sent go-away");
}

}  // namespace cbp::mux
