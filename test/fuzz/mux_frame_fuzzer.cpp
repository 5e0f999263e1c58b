// The multiplexing layer's frame reader: arbitrary bytes arrive as the
// peer's side of the connection of a server session, which must neither
// crash nor hang; streams the input opens are answered and closed, so the
// FIN and RST paths run too.
//
// Mutations are mostly made frame by frame (LLVMFuzzerCustomMutator), since
// random bytes rarely get past the header checks; a quarter of them are
// left to the generic mutator.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "plugin/framework/mux/frame.h"
#include "plugin/framework/mux/session.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

using Input = std::vector<uint8_t>;
using namespace std::chrono_literals;
using cbp::mux::Config;
using cbp::mux::Role;
using cbp::mux::Session;

Config FuzzConfig() {
  Config c;
  c.enableKeepAlive = false;  // keeps runs repeatable
  c.acceptBacklog = 4;
  c.pingTimeout = 200ms;
  c.writeTimeout = 200ms;
  c.openTimeout = 200ms;
  c.halfClosedTimeout = 20ms;
  return c;
}

// Opaque value of the ping the harness appends to every input.
constexpr uint32_t kSentinel = 0x5E171E1;

// Reads and parses what the session sends until the end; flags the answer
// to the sentinel ping.
class Drain {
 public:
  explicit Drain(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~Drain() { thread_.join(); }
  // Waits up to `timeout` for the sentinel's answer or the end of output.
  void AwaitSentinel(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return sentinelSeen_ || ended_; });
  }

 private:
  void Run() {
    std::vector<uint8_t> buf;
    uint8_t chunk[65536];
    while (true) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        std::lock_guard lk(mu_);
        ended_ = true;
        cv_.notify_all();
        return;
      }
      buf.insert(buf.end(), chunk, chunk + n);
      std::size_t at = 0;
      while (buf.size() - at >= cbp::mux::kHeaderSize) {
        auto h = cbp::mux::DecodeHeader(std::span<const uint8_t, cbp::mux::kHeaderSize>(buf.data() + at, cbp::mux::kHeaderSize));
        if (!h) std::abort();  // the session only ever sends well-formed frames
        const std::size_t payload = h->type == cbp::mux::kTypeData ? h->length : 0;
        if (buf.size() - at < cbp::mux::kHeaderSize + payload) break;
        at += cbp::mux::kHeaderSize + payload;
        if (h->type == cbp::mux::kTypePing && h->flags == cbp::mux::kFlagAck && h->length == kSentinel) {
          std::lock_guard lk(mu_);
          sentinelSeen_ = true;
          cv_.notify_all();
        }
      }
      buf.erase(buf.begin(), buf.begin() + static_cast<long>(at));
    }
  }

  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool sentinelSeen_ = false;
  bool ended_ = false;
  std::thread thread_;
};

bool SendAll(int fd, const uint8_t* data, std::size_t size) {
  std::size_t off = 0;
  while (off < size) {
    const ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) return false;  // the session ended and closed its end
    off += static_cast<std::size_t>(n);
  }
  return true;
}

int RunOne(const uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  auto started = Session::Start(fds[0], Role::kServer, FuzzConfig());
  if (!started) {
    ::close(fds[1]);
    return 0;
  }
  std::shared_ptr<Session> session = *started;
  const int peer = fds[1];
  {
    Drain drain(peer);
    // The input, then a ping: once it is answered every frame before it has
    // been handled (unless the input ended inside a frame and the ping
    // became payload, hence the short wait).
    if (SendAll(peer, data, size)) {
      const auto ping = cbp::mux::EncodeHeader({0, cbp::mux::kTypePing, cbp::mux::kFlagSyn, 0, kSentinel});
      if (SendAll(peer, ping.data(), ping.size())) drain.AwaitSentinel(5ms);
    }
    // Streams the input opened are answered and closed, so FIN, RST and
    // window handling run while more of the input may follow.
    while (true) {
      auto fd = session->AcceptFor(1ms);
      if (!fd) break;
      char buf[256];
      (void)::send(*fd, "answer", 6, MSG_NOSIGNAL | MSG_DONTWAIT);
      (void)::recv(*fd, buf, sizeof buf, MSG_DONTWAIT);
      ::close(*fd);
    }
    ::shutdown(peer, SHUT_WR);  // end of data ends the session
    (void)session->Wait();
    session->Close();
  }
  ::close(peer);
  return 0;
}

// Offsets where the frames of `in` start, as far as it parses.
std::vector<std::size_t> FrameStarts(const Input& in) {
  std::vector<std::size_t> starts;
  std::size_t at = 0;
  while (at + cbp::mux::kHeaderSize <= in.size()) {
    starts.push_back(at);
    const uint32_t length = (uint32_t{in[at + 8]} << 24) | (uint32_t{in[at + 9]} << 16) |
                            (uint32_t{in[at + 10]} << 8) | in[at + 11];
    at += cbp::mux::kHeaderSize + (in[at + 1] == cbp::mux::kTypeData ? length : 0);
  }
  return starts;
}

class Mutator {
 public:
  explicit Mutator(unsigned int seed) : rng_(seed) {}

  // `in` with a few edits, frame by frame so that the session gets past the
  // header checks: a well-formed frame inserted, deleted or repeated, a
  // header field changed; sometimes raw damage.
  void Mutate(Input& in) {
    for (std::size_t n = 1 + Pick(4); n > 0; --n) Edit(in);
  }

  // Whether this mutation is left to the generic mutator instead.
  bool Generic() { return Pick(4) == 0; }

 private:
  std::size_t Pick(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  Input RandomFrame() {
    cbp::mux::FrameHeader h;
    h.type = static_cast<uint8_t>(Pick(4));
    h.flags = static_cast<uint16_t>(Pick(16));
    h.streamId = static_cast<uint32_t>(Pick(10));
    Input payload;
    if (h.type == cbp::mux::kTypeData) {
      payload.resize(Pick(128));
      for (auto& b : payload) b = static_cast<uint8_t>(rng_());
      h.length = static_cast<uint32_t>(payload.size());
    } else {
      h.length = Pick(2) == 0 ? static_cast<uint32_t>(Pick(4)) : static_cast<uint32_t>(rng_());
    }
    if (Pick(32) == 0) h.version = static_cast<uint8_t>(1 + Pick(255));
    if (Pick(32) == 0) h.type = static_cast<uint8_t>(4 + Pick(252));
    const auto bytes = cbp::mux::EncodeHeader(h);
    Input out(bytes.begin(), bytes.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }

  void Edit(Input& in) {
    std::vector<std::size_t> starts = FrameStarts(in);
    const std::size_t boundary = starts.empty() ? 0 : starts[Pick(starts.size())];
    const auto frameEnd = [&](std::size_t at) {
      const auto next = std::upper_bound(starts.begin(), starts.end(), at);
      return next == starts.end() ? in.size() : *next;
    };
    const auto at = [&](std::size_t i) { return in.begin() + static_cast<long>(i); };
    switch (Pick(7)) {
      case 0:
      case 1: {
        const Input frame = RandomFrame();
        const std::size_t where = Pick(2) == 0 ? in.size() : boundary;
        in.insert(at(where), frame.begin(), frame.end());
        break;
      }
      case 2:
        if (!starts.empty()) {
          const std::size_t field = Pick(4);
          if (field == 0) in[boundary + 1] = static_cast<uint8_t>(Pick(4));  // type
          if (field == 1) in[boundary + 3] = static_cast<uint8_t>(Pick(16));  // flags
          if (field == 2) in[boundary + 7] = static_cast<uint8_t>(Pick(10));  // stream id
          if (field == 3 && in[boundary + 1] != cbp::mux::kTypeData) {
            in[boundary + 11] = static_cast<uint8_t>(rng_());  // length
          }
        }
        break;
      case 3:
        if (!starts.empty()) in.erase(at(boundary), at(frameEnd(boundary)));
        break;
      case 4:
        if (!starts.empty()) {
          const Input frame(at(boundary), at(frameEnd(boundary)));
          in.insert(at(frameEnd(boundary)), frame.begin(), frame.end());
        }
        break;
      case 5:
        if (!in.empty()) in[Pick(in.size())] ^= static_cast<uint8_t>(1u << Pick(8));
        break;
      default:
        if (!in.empty()) in.resize(Pick(in.size()));
        break;
    }
  }

  std::mt19937 rng_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunOne(data, size);
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
  Mutator mutator(seed);
  if (mutator.Generic()) return LLVMFuzzerMutate(data, size, maxSize);
  Input in(data, data + size);
  mutator.Mutate(in);
  if (in.size() > maxSize) in.resize(maxSize);
  std::memcpy(data, in.data(), in.size());
  return in.size();
}
