// Small file-descriptor helpers of the multiplexing layer: non-blocking
// mode, waiting with a wake-up descriptor and a deadline, event counters.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "util/error.h"

namespace cbp::mux {

using Clock = std::chrono::steady_clock;

// Puts `fd` into non-blocking mode.
Status SetNonBlocking(int fd);

// What WaitFd saw.
enum class WaitResult { kReady, kWoken, kTimedOut };

// Waits until `fd` shows one of `events` (poll bits; hang-up and errors
// count as ready), `wakeFd` (-1: none) becomes readable (kWoken), or `deadline`
// passes (kTimedOut; no deadline waits for ever). Fails only when poll does.
Result<WaitResult> WaitFd(int fd, short events, int wakeFd, std::optional<Clock::time_point> deadline);

// Adds one to the event counter `eventFd` (an eventfd), making it readable.
void SignalEvent(int eventFd);

// Resets the non-blocking event counter `eventFd` to zero.
void DrainEvent(int eventFd);

// Milliseconds from now until `deadline` for poll and epoll, rounded up so
// that a wait never ends early; 0 once it has passed.
int MillisUntil(Clock::time_point deadline);

}  // namespace cbp::mux
