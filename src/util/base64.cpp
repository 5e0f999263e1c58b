#include "util/base64.h"

#include <array>

namespace cbp {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of each byte in `alphabet`, or -1.
constexpr std::array<signed char, 256> MakeReverse(const char* alphabet) {
  std::array<signed char, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) {
    r[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  }
  return r;
}
constexpr auto kStandardReverse = MakeReverse(kStandard);
constexpr auto kUrlSafeReverse = MakeReverse(kUrlSafe);

Error IllegalAt(std::size_t offset) {
  return Errorf("illegal base64 data at input byte %d", offset);
}

// Appends the bytes of a group of `have` digits (2 to 4).
void AppendGroup(std::string& out, const unsigned (&digits)[4], int have) {
  const unsigned v = digits[0] << 18 | digits[1] << 12 | (have > 2 ? digits[2] << 6 : 0) |
                     (have > 3 ? digits[3] : 0);
  out += static_cast<char>(v >> 16);
  if (have > 2) out += static_cast<char>(v >> 8 & 0xFF);
  if (have > 3) out += static_cast<char>(v & 0xFF);
}

// Whether the last digit of a short group of `have` digits carries bits
// that no byte uses.
bool HasTrailingBits(const unsigned (&digits)[4], int have) {
  return have == 2 ? (digits[1] & 0xF) != 0 : have == 3 && (digits[2] & 0x3) != 0;
}

}  // namespace

std::string EncodeBase64(std::string_view data, const Base64Options& options) {
  const char* alphabet = options.alphabet == Base64Alphabet::kUrlSafe ? kUrlSafe : kStandard;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16 |
                       static_cast<unsigned char>(data[i + 1]) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  if (const std::size_t rest = data.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (options.padding == Base64Padding::kWith) out.append(3 - rest, '=');
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text, const Base64Options& options) {
  const auto& reverse =
      options.alphabet == Base64Alphabet::kUrlSafe ? kUrlSafeReverse : kStandardReverse;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  unsigned digits[4] = {0, 0, 0, 0};
  int have = 0;               // digits (and padding) of the current group
  bool padded = false;        // whether "=" has been read
  std::size_t lastDigit = 0;  // offset of the last digit read
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (options.skipLineBreaks && (c == '\r' || c == '\n')) continue;
    if (padded) {
      // After padding only more padding that completes the group may follow.
      if (c != '=' || have == 0) return Fail(IllegalAt(i));
      if (++have == 4) have = 0;
      continue;
    }
    if (c == '=') {
      if (have < 2) return Fail(IllegalAt(i));
      if (options.strict && HasTrailingBits(digits, have)) return Fail(IllegalAt(lastDigit));
      AppendGroup(out, digits, have);
      padded = true;
      if (++have == 4) have = 0;
      continue;
    }
    const signed char d = reverse[static_cast<unsigned char>(c)];
    if (d < 0) return Fail(IllegalAt(i));
    digits[have++] = static_cast<unsigned>(d);
    lastDigit = i;
    if (have == 4) {
      AppendGroup(out, digits, 4);
      have = 0;
    }
  }
  if (have != 0) {
    // A group left open: unpadded text may end after two or three digits.
    if (padded || options.padding == Base64Padding::kWith || have == 1) {
      return Fail(IllegalAt(text.size()));
    }
    if (options.strict && HasTrailingBits(digits, have)) return Fail(IllegalAt(lastDigit));
    AppendGroup(out, digits, have);
  }
  return out;
}

}  // namespace cbp
