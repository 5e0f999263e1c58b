// Throughput of the multiplexing layer: bytes written into one end of a
// stream and read from the other, through a client and a server session on
// a socket pair, against the same transfer over a plain socket pair. Also
// several streams at once.
//
// Usage: mux_bench [MiB per stream, default 256] [streams for the parallel
// run, default 4]
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "plugin/framework/mux/session.h"

namespace {

using Clock = std::chrono::steady_clock;
// Largest single read or write, the same for the plain and the multiplexed runs so that their
// figures can be compared.
constexpr std::size_t kIoSize = 65536;

// Writes `total` bytes into `in` while reading them from `out`; returns the
// bytes read.
std::size_t Transfer(int in, int out, std::size_t total) {
  // Writing needs its own thread: a socket buffers only a limited amount, so writing everything
  // before reading would block for good. The writer's shutdown is what ends the read loop below,
  // and a failed write shows up as a smaller byte count.
  std::thread writer([in, total] {
    std::vector<char> buf(kIoSize, 'x');
    std::size_t sent = 0;
    while (sent < total) {
      const ssize_t n = ::write(in, buf.data(), std::min(kIoSize, total - sent));
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(in, SHUT_WR);
  });
  std::vector<char> buf(kIoSize);
  std::size_t got = 0;
  while (true) {
    const ssize_t n = ::read(out, buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  writer.join();
  return got;
}

// For example, 268435456 bytes in half a second are 256 MiB / 0.5 s = 512 MiB/s.
double MiBPerSecond(std::size_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(took).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int streams = argc > 2 ? std::atoi(argv[2]) : 4;
  const std::size_t total = mib << 20;

  int plain[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, plain) != 0) return 1;
  auto start = Clock::now();
  std::size_t got = Transfer(plain[0], plain[1], total);
  const auto plainTook = Clock::now() - start;
  ::close(plain[0]);
  ::close(plain[1]);
  std::printf("plain socket pair: %zu MiB in %.3f s, %.0f MiB/s\n", got >> 20,
              std::chrono::duration<double>(plainTook).count(), MiBPerSecond(got, plainTook));

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 1;
  auto server = cbp::mux::Session::Start(fds[0], cbp::mux::Role::kServer);
  auto client = cbp::mux::Session::Start(fds[1], cbp::mux::Role::kClient);
  if (!server || !client) return 1;

  // Opens one stream and hands back both ends as descriptors, which Transfer then uses just like
  // the plain pair. Accept waits on another thread while this one opens, and accepted may be read
  // only after the join.
  const auto openPair = [&](int& clientEnd, int& serverEnd) {
    auto accepted = cbp::Result<int>(cbp::Fail(cbp::Errorf("not run")));
    std::thread acceptor([&] { accepted = (*server)->Accept(); });
    auto opened = (*client)->Open();
    acceptor.join();
    if (!opened || !accepted) std::exit(1);
    clientEnd = *opened;
    serverEnd = *accepted;
  };

  int c, s;
  openPair(c, s);
  start = Clock::now();
  got = Transfer(c, s, total);
  const auto muxTook = Clock::now() - start;
  ::close(c);
  ::close(s);
  std::printf("one mux stream:    %zu MiB in %.3f s, %.0f MiB/s (%.0f%% of plain)\n", got >> 20,
              std::chrono::duration<double>(muxTook).count(), MiBPerSecond(got, muxTook),
              100.0 * MiBPerSecond(got, muxTook) / MiBPerSecond(total, plainTook));

  std::vector<std::pair<int, int>> ends(static_cast<std::size_t>(streams));
  // The streams are opened before the clock starts, so the parallel figure covers the transfers
  // alone.
  for (auto& [ce, se] : ends) openPair(ce, se);
  std::vector<std::thread> runs;
  std::vector<std::size_t> gots(ends.size());
  start = Clock::now();
  for (std::size_t i = 0; i < ends.size(); ++i) {
    // Each thread writes only its own element of gots, which is never resized, so no lock is
    // needed. The index is captured by value because the loop goes on changing i.
    runs.emplace_back([&, i] { gots[i] = Transfer(ends[i].first, ends[i].second, total / ends.size()); });
  }
  for (auto& t : runs) t.join();
  const auto parallelTook = Clock::now() - start;
  std::size_t sum = 0;
  for (std::size_t g : gots) sum += g;
  for (auto& [ce, se] : ends) {
    ::close(ce);
    ::close(se);
  }
  std::printf("%d mux streams:     %zu MiB in %.3f s, %.0f MiB/s together\n", streams, sum >> 20,
              std::chrono::duration<double>(parallelTook).count(), MiBPerSecond(sum, parallelTook));
  (*client)->Close();
  (*server)->Close();
  // The parallel sum is compared with total rounded down to a multiple of the stream count. With 3
  // streams and 268435456 bytes, each carries 89478485 and together they make 268435455.
  return got == total && sum == total / ends.size() * ends.size() ? 0 : 1;
}
