/*
 * Supplies the deadline-bound reads, whole-buffer writes and process counts that the session tests
 * lean on. Each read helper turns its timeout into one steady-clock deadline and polls before
 * reading, so interrupted or partial reads never extend the wait; writes have no deadline and
 * block while the socket is full. RawPeer builds frames on top: it sends header and payload from
 * one buffer, and reads a header first to learn whether payload bytes follow. Its ended_ flag, set
 * in the lowest read step, separates a finished connection from a mere timeout.
 */
#include "mux_test_util.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cbp::mux::testing {
namespace {

using Clock = std::chrono::steady_clock;

int MillisLeft(Clock::time_point deadline) {
  // Rounds up, so 0.3 ms left becomes a 1 ms poll instead of a busy loop of zero waits; a deadline
  // already past gives 0, which still checks the descriptor once.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` shows `events` before `deadline`.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, MillisLeft(deadline));
    // Hang-up and error events count too, since poll reports them unasked; the read that follows
    // tells them apart from data.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

int CountEntries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

RawPeer::~RawPeer() { ::close(fd_); }

bool RawPeer::Send(FrameHeader header, std::string_view payload) {
  const auto bytes = EncodeHeader(header);
  // `header.length` goes out as given and is not derived from the payload, which lets a test
  // announce bytes it never sends.
  std::string out(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  out.append(payload);
  return WriteAll(fd_, out);
}

bool RawPeer::SendBytes(std::string_view bytes) { return WriteAll(fd_, bytes); }

bool RawPeer::ReadExactly(char* dst, std::size_t n, Clock::time_point deadline) {
  while (n > 0) {
    if (!WaitFor(fd_, POLLIN, deadline)) return false;
    const ssize_t got = ::read(fd_, dst, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Set on end of data and on read errors but not when the wait runs out; SeesEnd depends on
      // that difference.
      ended_ = true;
      return false;
    }
    dst += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<RawFrame> RawPeer::Next(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::array<uint8_t, kHeaderSize> raw;
  if (!ReadExactly(reinterpret_cast<char*>(raw.data()), raw.size(), deadline)) return std::nullopt;
  auto header = DecodeHeader(raw);
  if (!header) return std::nullopt;
  RawFrame f{*header, {}};
  // In other frame types the length field holds a value, such as a ping's opaque, so waiting for
  // that many bytes would stall.
  if (header->type == kTypeData && header->length > 0) {
    f.payload.resize(header->length);
    if (!ReadExactly(f.payload.data(), f.payload.size(), deadline)) return std::nullopt;
  }
  return f;
}

std::optional<RawFrame> RawPeer::NextNonPing(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    auto f = Next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!f || f->header.type != kTypePing) return f;
  }
}

bool RawPeer::SeesEnd(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (!Next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) return ended_;
  }
  return false;
}

bool RawPeer::Quiet(std::chrono::milliseconds quiet) {
  // End of data also makes the descriptor readable, so a closed connection is not quiet.
  return !WaitFor(fd_, POLLIN, Clock::now() + quiet);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and by default kill the
    // test process instead of returning EPIPE.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string ReadN(int fd, std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out(n, '\0');
  std::size_t have = 0;
  while (have < n && WaitFor(fd, POLLIN, deadline)) {
    const ssize_t got = ::read(fd, out.data() + have, n - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  out.resize(have);
  return out;
}

std::optional<std::string> ReadToEnd(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  char buf[65536];
  while (WaitFor(fd, POLLIN, deadline)) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // A read error ends the data just as a close does; only a timeout discards what was collected.
    if (got <= 0) return out;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return std::nullopt;
}

bool SeesEof(int fd, std::chrono::milliseconds timeout) {
  if (!WaitFor(fd, POLLIN, Clock::now() + timeout)) return false;
  char c;
  return ::read(fd, &c, 1) <= 0;
}

std::string Pattern(std::size_t n, uint32_t seed) {
  std::string out(n, '\0');
  // Seed 0 starts from 1, because the shifts and xors below would keep a zero state at zero.
  uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

Config QuickConfig() {
  Config c;
  c.enableKeepAlive = false;
  c.keepAliveInterval = 50ms;
  // Long enough never to fire on a slow machine unless a test wants it to.
  c.pingTimeout = 5s;
  c.writeTimeout = 5s;
  c.openTimeout = 5s;
  c.halfClosedTimeout = 5s;
  return c;
}

LogFunc LogRecorder::Func() {
  // The hook keeps a pointer to this recorder, which must outlive whatever calls it. The key-value
  // pairs are dropped, so tests match on level and message only.
  return [this](std::string_view level, std::string_view message,
                const std::vector<std::pair<std::string, std::string>>&) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::string(level) + ": " + std::string(message));
  };
}

bool LogRecorder::Has(std::string_view line) const {
  std::lock_guard lk(mu_);
  return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

std::vector<std::string> LogRecorder::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

int ThreadCount() { return CountEntries("/proc/self/task"); }

bool ThreadCountSettlesAt(int want) {
  // A joined thread can stay listed for a moment after it has exited.
  const auto deadline = Clock::now() + 2s;
  while (ThreadCount() != want) {
    if (Clock::now() >= deadline) return false;
    ::usleep(1000);
  }
  return true;
}

int OpenFdCount() { return CountEntries("/proc/self/fd") - 1; }  // less the directory's own

}  // namespace cbp::mux::testing
