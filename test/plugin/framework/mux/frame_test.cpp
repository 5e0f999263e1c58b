// The frame header codec: layout, round trips and the rejected headers.
#include "plugin/framework/mux/frame.h"

#include <gtest/gtest.h>

namespace cbp::mux {
namespace {

// The 12 bytes are version, type, two of flags, four of stream id and four of length. SYN and FIN
// together give 0x0005, and the id's distinct bytes 01 02 03 04 would expose a swapped order.
TEST(FrameHeaderTest, EncodesFieldsBigEndianInOrder) {
  const auto bytes = EncodeHeader({0, kTypeWindowUpdate, kFlagSyn | kFlagFin, 0x01020304, 0xA0B0C0D0});
  const std::array<uint8_t, kHeaderSize> want = {0x00, 0x01, 0x00, 0x05, 0x01, 0x02,
                                                 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0};
  EXPECT_EQ(bytes, want);
}

// Includes the largest ids and lengths and values with the top bit set, which a signed or narrowed
// conversion would damage. Flags of 0xFFFF must survive as well: decoding doesn't reject unknown
// flag bits.
TEST(FrameHeaderTest, RoundTrips) {
  const FrameHeader cases[] = {
      {0, kTypeData, 0, 1, 0},
      {0, kTypeData, kFlagFin, 7, 262144},
      {0, kTypeWindowUpdate, kFlagSyn, 2, 0},
      {0, kTypeWindowUpdate, kFlagAck | kFlagRst, 0xFFFFFFFF, 0xFFFFFFFF},
      {0, kTypePing, kFlagSyn, 0, 0xDEADBEEF},
      {0, kTypePing, kFlagAck, 0, 1},
      {0, kTypeGoAway, 0, 0, kGoAwayInternalError},
      {0, kTypeData, 0xFFFF, 0x80000000, 0x7FFFFFFF},
  };
  for (const FrameHeader& h : cases) {
    auto decoded = DecodeHeader(EncodeHeader(h));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    EXPECT_EQ(*decoded, h) << "type " << int(h.type) << " stream " << h.streamId;
  }
}

// EncodeHeader writes versions and types without checking them, which lets the test produce the
// bad headers that DecodeHeader must refuse.
TEST(FrameHeaderTest, RejectsUnknownVersionsAndTypes) {
  const struct {
    uint8_t version;
    uint8_t type;
    const char* error;
  } cases[] = {
      {1, kTypeData, "invalid protocol version 1"},
      {255, kTypePing, "invalid protocol version 255"},
      {0, 4, "invalid message type 4"},
      {0, 255, "invalid message type 255"},
      {2, 9, "invalid protocol version 2"},  // the version is checked first
  };
  for (const auto& c : cases) {
    auto decoded = DecodeHeader(EncodeHeader({c.version, c.type, 0, 1, 0}));
    ASSERT_FALSE(decoded.has_value()) << c.error;
    EXPECT_EQ(decoded.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace cbp::mux
