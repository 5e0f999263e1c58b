/*
 * Converts between bytes and base64 text through one alphabet string. The encoder indexes that
 * string directly, and the decoder uses a reverse table built from it at compile time, so the two
 * cannot disagree. Both work in groups of four characters for three bytes and treat a shorter last
 * group separately. The decoder checks the padding and length before it reads any character.
 */
#include "test_host/base64.h"

#include <array>
#include <cstdint>

namespace cbp::testhost {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte in the alphabet, or -1.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    // The cast to unsigned char keeps the index in 0..255 even where char is signed; the lookup in
    // DecodeBase64 does the same.
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
  // Padding may only close the text, and only as much as the last group lacks.
  std::size_t end = text.size();
  std::size_t padding = 0;
  while (end > 0 && text[end - 1] == '=') {
    --end;
    ++padding;
  }
  // Padded text must fill whole groups: "QQ==" has length 4 and passes, while "QQ=" has length 3
  // and is refused. Text without any "=" skips this check.
  if (padding > 0 && (padding > 2 || text.size() % 4 != 0)) {
    return Fail(Errorf("invalid base64: bad padding at offset %d", static_cast<long long>(end)));
  }
  // One character carries 6 bits, too few for a byte, so a remainder of 1 cannot come from any
  // input.
  if (end % 4 == 1) {
    return Fail(
        Errorf("invalid base64: length %d leaves a lone character", static_cast<long long>(end)));
  }
  std::string out;
  out.reserve(end / 4 * 3 + 2);
  uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < end; ++i) {
    int8_t v = kDecode[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      return Fail(Errorf("invalid base64: unexpected character %q at offset %d",
                         std::string(1, text[i]), static_cast<long long>(i)));
    }
    // Each character adds 6 bits at the low end. "TWFu" gives 19, 22, 5, 46, and the 24 bits split
    // into the bytes 77, 97, 110, "Man".
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  // Two left-over characters hold 12 bits, one byte and 4 spare; three hold 18, two bytes and 2
  // spare. For "QQ", 16 * 64 + 16 = 1040, and 1040 >> 4 = 65, "A".
  if (count == 2) {
    out.push_back(static_cast<char>(bits >> 4));
  } else if (count == 3) {
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  if (padding > 0 && (count == 0 || 4 - count != static_cast<int>(padding))) {
    return Fail(Errorf("invalid base64: bad padding at offset %d", static_cast<long long>(end)));
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  // One byte left gives two characters and "==", two bytes give three and "=". The bits that are
  // lacking stay zero.
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

}  // namespace cbp::testhost
