/*
 * Tests the limits of a mux configuration one after another and returns an error for the first
 * that is out of range, so a caller learns of one bad setting at a time.
 */
#include "plugin/framework/mux/config.h"

#include "plugin/framework/mux/frame.h"

namespace cbp::mux {

Status ValidateConfig(const Config& config) {
  if (config.acceptBacklog < 0) return Fail(Errorf("invalid accept backlog %d", config.acceptBacklog));
  if (config.maxStreams < 1) return Fail(Errorf("invalid stream limit %d", config.maxStreams));
  if (config.maxQueuedControlFrames < 1) {
    return Fail(Errorf("invalid control frame limit %d", config.maxQueuedControlFrames));
  }
  if (config.maxStreamWindow < kInitialStreamWindow) {
    return Fail(Errorf("stream window %d is below the initial window %d", config.maxStreamWindow,
                       kInitialStreamWindow));
  }
  const std::pair<const char*, std::chrono::milliseconds> durations[] = {
      {"keep-alive interval", config.keepAliveInterval}, {"ping timeout", config.pingTimeout},
      {"write timeout", config.writeTimeout},            {"open timeout", config.openTimeout},
      {"half-closed timeout", config.halfClosedTimeout},
  };
  // Zero is refused as well as negative values, and the order of the table decides which name is
  // reported when several are bad.
  for (const auto& [name, value] : durations) {
    if (value.count() <= 0) return Fail(Errorf("%s must be positive", name));
  }
  return {};
}

}  // namespace cbp::mux
