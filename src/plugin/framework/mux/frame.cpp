/*
 * Translates frame headers to and from their 12 wire bytes and names go-away codes for messages.
 * Encoding and decoding share the offsets 0, 1, 2, 4 and 8, so a layout change must touch both.
 * Decoding checks only version and type; flags, stream id and length reach the caller as received.
 */
#include "plugin/framework/mux/frame.h"

namespace cbp::mux {
namespace {

// Shifts make the result independent of the host's byte order: 0x0102 is stored as 01 02.
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

std::array<uint8_t, kHeaderSize> EncodeHeader(const FrameHeader& header) {
  std::array<uint8_t, kHeaderSize> out{};
  out[0] = header.version;
  out[1] = header.type;
  PutU16(&out[2], header.flags);
  PutU32(&out[4], header.streamId);
  PutU32(&out[8], header.length);
  return out;
}

Result<FrameHeader> DecodeHeader(std::span<const uint8_t, kHeaderSize> bytes) {
  FrameHeader h;
  h.version = bytes[0];
  h.type = bytes[1];
  h.flags = GetU16(&bytes[2]);
  h.streamId = GetU32(&bytes[4]);
  h.length = GetU32(&bytes[8]);
  if (h.version != kProtocolVersion) return Fail(Errorf("invalid protocol version %d", h.version));
  // The types run without gaps from 0 to kTypeGoAway, so one comparison covers them.
  if (h.type > kTypeGoAway) return Fail(Errorf("invalid message type %d", h.type));
  return h;
}

std::string GoAwayReasonText(uint32_t code) {
  switch (code) {
    case kGoAwayNormal:
      return "normal";
    case kGoAwayProtocolError:
      return "protocol error";
    case kGoAwayInternalError:
      return "internal error";
    default:
      return Sprintf("code %d", code);
  }
}

}  // namespace cbp::mux
