// The receive loop: reads frames from the connection and applies them to
// the session's state. Any breach of the frame rules ends the session with
// a go-away carrying "protocol error".
#include <algorithm>

#include "plugin/framework/mux/frame_reader.h"
#include "plugin/framework/mux/session.h"

namespace cbp::mux {

// The blocking reads run without mu_, so a slow peer holds up no other user of the session; the
// lock is taken only to apply a frame that has arrived whole. Errors found before the lock go
// through Terminate, those found under it through TerminateLocked.
void Session::ReceiveLoop() {
  FrameReader reader(fd_, closeEvent_);
  // A read that fails once the session is closed is not reported again. Otherwise reader.AtEnd()
  // decides whether the end counts as orderly or as a failure.
  const auto readFailed = [&](const Error& err) {
    if (IsClosed()) return;
    Terminate(err, reader.AtEnd() ? EndKind::kOrderly : EndKind::kFailure);
  };
  while (true) {
    std::array<uint8_t, kHeaderSize> raw;
    if (auto st = reader.ReadFull(raw.data(), raw.size()); !st) return readFailed(st.error());
    auto header = DecodeHeader(raw);
    if (!header) return Terminate(header.error(), EndKind::kFailure, kGoAwayProtocolError);
    Chunk payload;
    // Only data frames have bytes after the header. In the other types length is itself a value
    // (window credit, ping id, go-away code), so reading that many bytes would swallow the headers
    // that follow.
    if (header->type == kTypeData && header->length > 0) {
      // No stream may be sent more than the largest window this end grants.
      if (header->length > config_.maxStreamWindow) {
        return Terminate(Errorf("data frame of %d bytes on stream %d is larger than the receive window",
                                header->length, header->streamId),
                         EndKind::kFailure, kGoAwayProtocolError);
      }
      // The payload is read before its stream is looked up, so a frame that is later dropped still
      // leaves the connection at the next header.
      payload = Chunk::Allocate(header->length);
      if (auto st = reader.ReadFull(payload.data.get(), payload.size); !st) return readFailed(st.error());
    }
    std::lock_guard lk(mu_);
    // The session may have been closed during the unlocked reads; the frame is then discarded.
    if (closed_) return;
    switch (header->type) {
      case kTypeData:
      case kTypeWindowUpdate:
        if (auto st = HandleStreamFrameLocked(*header, std::move(payload)); !st) {
          return TerminateLocked(st.error(), EndKind::kFailure, kGoAwayProtocolError);
        }
        break;
      case kTypePing:
        HandlePingLocked(*header);
        break;
      case kTypeGoAway:
        HandleGoAwayLocked(*header);
        break;
    }
  }
}

// Flags and content are applied in a fixed order: SYN, ACK, window or data, FIN, RST. One data
// frame with SYN and FIN can thus open a stream, deliver 5 bytes and end the peer's side. A
// returned error ends the whole session, not just the stream.
Status Session::HandleStreamFrameLocked(const FrameHeader& h, Chunk payload) {
  const uint32_t id = h.streamId;
  if (id == 0) return Fail(Errorf("stream frame of type %d on stream 0", h.type));
  auto it = streams_.find(id);
  if ((h.flags & kFlagSyn) != 0) {
    if (it != streams_.end()) return Fail(Errorf("stream %d opened twice", id));
    if (!PeerOwnsId(id)) return Fail(Errorf("remote end opened stream %d, an id of this end", id));
    const bool tooMany = streams_.size() >= static_cast<std::size_t>(config_.maxStreams);
    if (localGoAway_ || tooMany ||
        acceptQueue_.size() >= static_cast<std::size_t>(config_.acceptBacklog)) {
      Log("debug",
          localGoAway_ ? "refusing stream after go-away"
          : tooMany    ? "too many open streams, resetting stream"
                       : "accept backlog full, resetting stream",
          {{"stream", Sprintf("%d", id)}});
      // A refusal costs the peer this stream only. No entry is made, so further frames for the id
      // without SYN are ignored below.
      EnqueueControlLocked(kTypeWindowUpdate, kFlagRst, id, 0);
      return {};
    }
    it = streams_.emplace(id, std::make_unique<Stream>(id, Stream::Phase::kSynReceived)).first;
    acceptQueue_.push_back(id);
    stateCv_.notify_all();
    Log("debug", "stream opened by remote end", {{"stream", Sprintf("%d", id)}});
  }
  if (it == streams_.end()) return {};  // a late frame for a stream that is gone
  Stream& s = *it->second;
  bool wake = false;
  if ((h.flags & kFlagAck) != 0 && s.phase == Stream::Phase::kSynSent) {
    s.phase = Stream::Phase::kEstablished;
    stateCv_.notify_all();
  }
  if (h.type == kTypeWindowUpdate && h.length > 0) {
    s.sendWindow += h.length;
    wake = true;
  }
  if (h.type == kTypeData && h.length > 0) {
    if (s.remoteFin) return Fail(Errorf("data on stream %d after its FIN", id));
    // Checked before the subtraction, which would wrap around. With a window of 100, frames of 60
    // and 40 bytes fit and leave 0; one more byte is an error.
    if (h.length > s.recvWindow) return Fail(Errorf("stream %d exceeded its receive window", id));
    s.recvWindow -= h.length;
    s.inbound.push_back(std::move(payload));
    wake = true;
  }
  if ((h.flags & kFlagFin) != 0 && !s.remoteFin) {
    s.remoteFin = true;
    wake = true;
  }
  if ((h.flags & kFlagRst) != 0 && !s.reset) {
    s.reset = true;
    wake = true;
    stateCv_.notify_all();
    Log("debug", "stream reset by remote end", {{"stream", Sprintf("%d", id)}});
  }
  if (wake) MarkDirtyLocked(s);
  return {};
}

void Session::HandlePingLocked(const FrameHeader& h) {
  // A request is answered with the same length value, by which the sender finds its ping again.
  if ((h.flags & kFlagSyn) != 0) {
    EnqueueControlLocked(kTypePing, kFlagAck, 0, h.length);
    return;
  }
  if ((h.flags & kFlagAck) != 0) {
    const auto it = pings_.find(h.length);
    // Only the first answer to a known ping stores its arrival time; later or unknown ones change
    // nothing.
    if (it != pings_.end() && !it->second) {
      it->second = Clock::now();
      stateCv_.notify_all();
    }
  }
}

void Session::HandleGoAwayLocked(const FrameHeader& h) {
  remoteGoAway_ = true;
  const std::string reason = GoAwayReasonText(h.length);
  Log("debug", "received go-away", {{"reason", reason}});
  if (h.length != kGoAwayNormal) {
    TerminateLocked(Errorf("remote end went away: %s", reason), EndKind::kFailure);
  }
  // A normal go-away refuses the streams we would open (Open); the session
  // goes on serving the connection and ends when the peer closes it.
}

}  // namespace cbp::mux
