/*
 * Converts between bytes and padded base64 text, four characters of six bits for three bytes. Both
 * directions share one alphabet: encoding indexes it directly, decoding goes through a reverse
 * table built from it at compile time. Decoding is a single pass that gathers a quantum of four
 * digits and stops at the first bad byte, reporting its offset.
 */
#include "kube/base64.h"

#include <array>

namespace cbp::kube {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> MakeReverse() {
  std::array<signed char, 256> r{};
  // Bytes outside the alphabet stay at -1, because 0 is a real digit value ('A').
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i)
    r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return r;
}
constexpr auto kReverse = MakeReverse();

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned quantum[4];
  int have = 0;
  std::size_t padAt = std::string_view::npos;  // offset of the first '='
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (padAt != std::string_view::npos) {
      // After padding only more padding that completes the quantum may follow.
      if (c != '=' || have == 0) return Fail(Errorf("illegal base64 data at input byte %d", i));
      if (++have == 4) have = 0;
      continue;
    }
    if (c == '=') {
      // One digit carries six bits, too few for a byte, so padding may start only after two or
      // three digits.
      if (have < 2) return Fail(Errorf("illegal base64 data at input byte %d", i));
      padAt = i;
      // "TQ==" gives digits 19 and 16, so the top byte of v is 77, 'M'; the second '=' then only
      // completes the count.
      const unsigned v =
          (quantum[0] << 18) | (quantum[1] << 12) | (have == 3 ? quantum[2] << 6 : 0);
      out += static_cast<char>(v >> 16);
      if (have == 3) out += static_cast<char>((v >> 8) & 0xFF);
      if (++have == 4) have = 0;
      continue;
    }
    const signed char d = kReverse[static_cast<unsigned char>(c)];
    if (d < 0) return Fail(Errorf("illegal base64 data at input byte %d", i));
    quantum[have++] = static_cast<unsigned>(d);
    if (have == 4) {
      const unsigned v = (quantum[0] << 18) | (quantum[1] << 12) | (quantum[2] << 6) | quantum[3];
      out += static_cast<char>(v >> 16);
      out += static_cast<char>((v >> 8) & 0xFF);
      out += static_cast<char>(v & 0xFF);
      have = 0;
    }
  }
  // Input that ends inside a quantum fails at its length: "TQ=" reports byte 3.
  if (have != 0) return Fail(Errorf("illegal base64 data at input byte %d", text.size()));
  return out;
}

std::string EncodeBase64(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Without the unsigned casts, a byte from 0x80 up could sign-extend over its neighbours' bits.
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = data.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace cbp::kube
