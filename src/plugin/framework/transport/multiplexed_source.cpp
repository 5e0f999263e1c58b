/*
 * Turns one accepted socket connection into a sequence of connections, one for each stream the
 * peer opens on it. The first Accept runs Establish, which takes the connection from the listener
 * and starts a session on it; later calls go straight to the session. Close may come from another
 * thread at any point, so mu_ guards closed_ and session_ and is not held during the blocking
 * waits. After Close, Accept returns an empty optional instead of an error.
 */
#include "plugin/framework/transport/multiplexed_source.h"

#include <thread>

namespace cbp {
namespace {

// A word not listed here is logged as an error.
TransportLevel LevelOf(std::string_view word) {
  if (word == "trace") return TransportLevel::kTrace;
  if (word == "debug") return TransportLevel::kDebug;
  if (word == "info") return TransportLevel::kInfo;
  if (word == "warn" || word == "warning") return TransportLevel::kWarn;
  return TransportLevel::kError;
}

}  // namespace

MultiplexedSource::MultiplexedSource(UnixListener& listener, TransportLogger log,
                                     std::chrono::milliseconds establishTimeout, mux::Config config)
    : listener_(listener),
      log_(log),
      muxLog_(log.Named(kMuxModule)),
      establishTimeout_(establishTimeout),
      config_(config) {}

MultiplexedSource::~MultiplexedSource() { Close(); }

Status MultiplexedSource::Establish() {
  log_.Debug("accepting initial connection", {{"addr", listener_.Path()}});
  // The listener's Accept blocks; a watchdog closes the listener when the
  // host does not connect in time, which ends the wait.
  std::mutex watchMu;
  std::condition_variable watchCv;
  bool accepted = false, timedOut = false;
  std::thread watchdog([&] {
    std::unique_lock lock(watchMu);
    // The wait returns false only if the time ran out with `accepted` still unset, so spurious
    // wakeups do not close the listener.
    if (!watchCv.wait_for(lock, establishTimeout_, [&] { return accepted; })) {
      timedOut = true;
      // The lock is released first because Establish needs watchMu as soon as closing the listener
      // ends its Accept.
      lock.unlock();
      listener_.Close();
    }
  });
  Result<std::optional<UniqueFd>> first = listener_.Accept();
  {
    std::lock_guard lock(watchMu);
    accepted = true;
  }
  watchCv.notify_all();
  // The watchdog refers to locals of this function, so it must end before they do; after the join,
  // timedOut can be read without the lock.
  watchdog.join();
  const auto establishError = [](const Error& cause) {
    return Error::Wrap(cause, "error establishing the multiplexed connection");
  };
  // Tested before `first`, because the closed listener would otherwise hide the timeout behind its
  // own result.
  if (timedOut) {
    return Fail(establishError(Error::New("timed out waiting for connection to be established")));
  }
  if (!first) return Fail(establishError(first.error()));
  if (!*first) return Fail(Error::New("closed before the multiplexed connection was established"));
  log_.Debug("initial server connection accepted", {{"addr", listener_.Path()}});

  TransportLogger muxLog = muxLog_;
  auto logFunc = [muxLog](std::string_view level, std::string_view message,
                          const std::vector<std::pair<std::string, std::string>>& fields) {
    Fields out;
    for (const auto& [name, value] : fields) out[name] = value;
    muxLog.Log(LevelOf(level), message, out);
  };
  // Release gives the descriptor away, so `first` no longer closes it.
  Result<std::shared_ptr<mux::Session>> session =
      mux::Session::Start((*first)->Release(), mux::Role::kServer, config_, logFunc);
  if (!session) return Fail(establishError(session.error()));
  std::lock_guard lock(mu_);
  // A Close that ran during the setup found no session to end, so the new one is ended here.
  if (closed_) {
    (*session)->Close();
    return Fail(Error::New("closed before the multiplexed connection was established"));
  }
  session_ = std::move(*session);
  return {};
}

Result<std::optional<UniqueFd>> MultiplexedSource::Accept() {
  std::shared_ptr<mux::Session> session;
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::optional<UniqueFd>();
    session = session_;
  }
  if (!session) {
    if (Status established = Establish(); !established) {
      std::lock_guard lock(mu_);
      if (closed_) return std::optional<UniqueFd>();
      return Fail(established.error());
    }
    std::lock_guard lock(mu_);
    session = session_;
  }
  // Waits without mu_, so that Close can take the lock and end the session that this call is
  // blocked on.
  Result<int> stream = session->Accept();
  if (!stream) {
    std::lock_guard lock(mu_);
    if (closed_) return std::optional<UniqueFd>();
    return Fail(Error::Wrap(stream.error(), "the multiplexed connection ended"));
  }
  log_.Debug("sending conn to default listener");
  return std::optional<UniqueFd>(UniqueFd(*stream));
}

void MultiplexedSource::Close() {
  std::shared_ptr<mux::Session> session;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set before anything is closed, so that an Accept woken by the closing sees a wanted end and
    // not a failure.
    closed_ = true;
    session = session_;
  }
  listener_.Close();
  if (session) session->Close();
}

}  // namespace cbp
