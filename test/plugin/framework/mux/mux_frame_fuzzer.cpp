// Fuzzer for the frame reader: arbitrary bytes arrive as the peer's side of
// the connection of a server session, which must neither crash nor hang;
// streams it accepts are answered and closed, so the FIN and RST paths run
// too.
//
// Built with -fsanitize=fuzzer (and CBP_LIBFUZZER defined) this is a
// libFuzzer target. Otherwise it has its own main: it runs each file (or
// each file of each directory) given on the command line and then, with
// --mutations=N, N deterministic mutants of every one of them.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plugin/framework/mux/frame.h"
#include "plugin/framework/mux/session.h"

namespace {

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

// How far the inputs got, for the standalone summary.
std::atomic<long> accepted{0};
std::atomic<long> resets{0};
std::atomic<long> protocolErrors{0};

void CountLine(std::string_view, std::string_view message, const std::vector<std::pair<std::string, std::string>>& fields) {
  if (message == "stream accepted") ++accepted;
  if (message == "resetting stream") ++resets;
  if (message == "session failed" && !fields.empty() && fields[0].second != "connection write timed out") ++protocolErrors;
}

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
  auto started = Session::Start(fds[0], Role::kServer, FuzzConfig(), CountLine);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) { return RunOne(data, size); }

#ifndef CBP_LIBFUZZER
namespace {

using Input = std::vector<uint8_t>;

bool ReadFile(const std::string& path, Input& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool Collect(const std::string& path, std::vector<Input>& inputs) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    Input in;
    if (!ReadFile(path, in)) return false;
    inputs.push_back(std::move(in));
    return true;
  }
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!Collect(path + "/" + name, inputs)) return false;
  }
  return true;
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
  explicit Mutator(const std::vector<Input>& all) : all_(all) {}

  // A copy of `seed` with a few edits, mostly frame by frame so that the
  // session gets past the header checks: a well-formed frame inserted,
  // deleted or repeated, a header field changed; sometimes raw damage.
  Input Mutant(const Input& seed) {
    Input in = seed;
    for (std::size_t n = 1 + Pick(4); n > 0; --n) Edit(in);
    if (in.size() > 65536) in.resize(65536);
    return in;
  }

 private:
  std::size_t Pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  Input RandomFrame() {
    cbp::mux::FrameHeader h;
    h.type = static_cast<uint8_t>(Pick(4));
    h.flags = static_cast<uint16_t>(Pick(16));
    h.streamID = static_cast<uint32_t>(Pick(10));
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
    switch (Pick(8)) {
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
          if (field == 3 && in[boundary + 1] != cbp::mux::kTypeData) in[boundary + 11] = static_cast<uint8_t>(rng_());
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
      case 5: {
        const Input& other = all_[Pick(all_.size())];
        const std::vector<std::size_t> otherStarts = FrameStarts(other);
        if (otherStarts.empty()) break;
        const std::size_t k = Pick(otherStarts.size());
        const std::size_t end = k + 1 < otherStarts.size() ? otherStarts[k + 1] : other.size();
        in.insert(at(boundary), other.begin() + static_cast<long>(otherStarts[k]), other.begin() + static_cast<long>(end));
        break;
      }
      case 6:
        if (!in.empty()) in[Pick(in.size())] ^= static_cast<uint8_t>(1u << Pick(8));
        break;
      default:
        if (!in.empty()) in.resize(Pick(in.size()));
        break;
    }
  }

  const std::vector<Input>& all_;
  std::mt19937 rng_{20240501};
};

}  // namespace

int main(int argc, char** argv) {
  long mutations = 0;
  std::vector<Input> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--mutations=", 0) == 0) {
      mutations = std::strtol(arg.c_str() + 12, nullptr, 10);
    } else if (!Collect(arg, inputs)) {
      std::fprintf(stderr, "mux_frame_fuzzer: cannot read %s\n", arg.c_str());
      return 2;
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "usage: mux_frame_fuzzer [--mutations=N] FILE_OR_DIR...\n");
    return 2;
  }
  Mutator mutator(inputs);
  std::size_t runs = 0;
  for (const Input& in : inputs) {
    RunOne(in.data(), in.size());
    ++runs;
    for (long m = 0; m < mutations; ++m) {
      const Input mutant = mutator.Mutant(in);
      RunOne(mutant.data(), mutant.size());
      ++runs;
    }
  }
  std::printf("mux_frame_fuzzer: %zu inputs ran without a crash or hang (%ld streams accepted, %ld reset, %ld sessions ended by a broken frame)\n",
              runs, accepted.load(), resets.load(), protocolErrors.load());
  return 0;
}
#endif
