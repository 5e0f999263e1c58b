// The 12-byte frame header of the multiplexing layer and its codec.
//
// Layout, all numbers big-endian: version (1 byte), type (1 byte), flags
// (2 bytes), stream id (4 bytes), length (4 bytes). The meaning of `length`
// depends on the type: payload size of a data frame, window increment of a
// window update, opaque value of a ping, reason code of a go-away.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "util/error.h"

namespace cbp::mux {

// Size of an encoded header.
inline constexpr std::size_t kHeaderSize = 12;

// The only version this layer speaks.
inline constexpr uint8_t kProtocolVersion = 0;

// Frame types.
inline constexpr uint8_t kTypeData = 0;
inline constexpr uint8_t kTypeWindowUpdate = 1;
inline constexpr uint8_t kTypePing = 2;
inline constexpr uint8_t kTypeGoAway = 3;

// Flag bits; they ride on data and window-update frames (SYN and ACK also
// on pings).
inline constexpr uint16_t kFlagSyn = 1;
inline constexpr uint16_t kFlagAck = 2;
inline constexpr uint16_t kFlagFin = 4;
inline constexpr uint16_t kFlagRst = 8;

// Reason codes of a go-away frame.
inline constexpr uint32_t kGoAwayNormal = 0;
inline constexpr uint32_t kGoAwayProtocolError = 1;
inline constexpr uint32_t kGoAwayInternalError = 2;

// The receive window every stream starts with on both sides; a larger
// configured window is announced by the increment of the opening frames.
inline constexpr uint32_t kInitialStreamWindow = 262144;

// One decoded frame header.
struct FrameHeader {
  uint8_t version = kProtocolVersion;
  uint8_t type = kTypeData;
  uint16_t flags = 0;
  uint32_t streamId = 0;
  uint32_t length = 0;
  bool operator==(const FrameHeader&) const = default;
};

// The wire form of `header`, fields written as they are.
std::array<uint8_t, kHeaderSize> EncodeHeader(const FrameHeader& header);

// Reads a header; fails with "invalid protocol version N" for a version
// other than 0 and with "invalid message type N" for a type above 3.
Result<FrameHeader> DecodeHeader(std::span<const uint8_t, kHeaderSize> bytes);

// A readable name of a go-away reason code ("normal", "protocol error",
// "internal error", or "code N").
std::string GoAwayReasonText(uint32_t code);

}  // namespace cbp::mux
