/*
 * Runs each accepted connection as a TLS session on a thread of its own. Handle starts the thread
 * and records it as a worker, and RunTlsSession works there with the shared context and sink.
 * Finished workers are joined when the next connection arrives, the rest in Stop, which signals
 * the sessions through one shared eventfd.
 */
#include "plugin/framework/transport/tls_connection_handler.h"

#include <signal.h>
#include <sys/eventfd.h>

#include <system_error>

#include "plugin/framework/transport/tls_session.h"

namespace cbp {

TlsConnectionHandler::TlsConnectionHandler(SslCtxPtr ctx, ChannelSink& sink, TransportLogger log,
                                           std::chrono::milliseconds handshakeTimeout)
    : ctx_(std::move(ctx)),
      sink_(sink),
      log_(std::move(log)),
      handshakeTimeout_(handshakeTimeout),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TlsConnectionHandler::~TlsConnectionHandler() { Stop(); }

void TlsConnectionHandler::ReapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    // The flag is set as the thread's last step, so the join here hardly waits although mu_ is
    // held.
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void TlsConnectionHandler::Handle(UniqueFd conn) {
  std::lock_guard<std::mutex> lock(mu_);
  // Without the eventfd a session could not be told to stop, so none is started.
  if (stopped_ || !stop_) return;
  ReapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Taken before the thread exists, so a slow thread start counts against the handshake time.
  const auto deadline = std::chrono::steady_clock::now() + handshakeTimeout_;
  try {
    std::thread thread([this, conn = std::move(conn), done, deadline]() mutable {
      // A write to a connection the peer has closed must end that
      // connection, not the process.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      RunTlsSession(ctx_.get(), std::move(conn), sink_, stop_.Get(), deadline, log_);
      done->store(true);
    });
    workers_.push_back({std::move(thread), std::move(done)});
  } catch (const std::system_error& e) {
    log_.Debug("TLS connection dropped", {{"error", Error::New(e.what())}});
  }
}

void TlsConnectionHandler::Stop() {
  std::vector<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopped_ && stop_) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(stop_.Get(), &one, sizeof one);
    }
    stopped_ = true;
    // Joining happens outside the lock on a private list, so a later Stop, such as the
    // destructor's, finds no worker to join twice.
    workers.swap(workers_);
  }
  for (Worker& worker : workers) worker.thread.join();
}

}  // namespace cbp
