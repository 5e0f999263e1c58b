#include "fake_apiserver/continue_token.h"

#include <nlohmann/json.hpp>

namespace cbp::fake {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kTokenVersion = "meta.k8s.io/v1";

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string Base64UrlEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return Fail(Errorf("illegal base64 data: bad length %d",
                                               static_cast<int>(text.size())));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = DecodeChar(text[i]);
    if (v < 0) return Fail(Errorf("illegal base64 data at input byte %d", static_cast<int>(i)));
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, or the text was not made by an encoder.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Fail(Errorf("illegal base64 data: non-zero trailing bits"));
  }
  return out;
}

std::string EncodeContinue(const ContinuePoint& point) {
  // The start key is "namespace/name" (or "name") plus a NUL byte: the
  // first key after the last one returned.
  std::string start = point.ns.empty() ? point.name : point.ns + "/" + point.name;
  start += '\0';
  nlohmann::ordered_json doc{{"v", kTokenVersion}, {"rv", point.resourceVersion},
                             {"start", std::move(start)}};
  return Base64UrlEncode(doc.dump());
}

Result<ContinuePoint> DecodeContinue(std::string_view token) {
  auto raw = Base64UrlDecode(token);
  if (!raw) return Fail(Wrapf(raw.error(), "continue key is not valid"));
  nlohmann::json doc = nlohmann::json::parse(*raw, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return Fail(Errorf("continue key is not valid: not a JSON object"));
  auto v = doc.find("v");
  if (v == doc.end() || !v->is_string() || v->get<std::string>() != kTokenVersion) {
    return Fail(Errorf("continue key is not valid: incorrect encoded start resourceVersion "
                       "(version %s required)", std::string(kTokenVersion)));
  }
  auto rv = doc.find("rv");
  if (rv == doc.end() || !rv->is_number_integer() || rv->get<std::int64_t>() <= 0) {
    return Fail(Errorf("continue key is not valid: incorrect encoded start resourceVersion"));
  }
  auto start = doc.find("start");
  if (start == doc.end() || !start->is_string()) {
    return Fail(Errorf("continue key is not valid: no start key"));
  }
  std::string key = start->get<std::string>();
  if (key.size() < 2 || key.back() != '\0') {
    return Fail(Errorf("continue key is not valid: malformed start key"));
  }
  key.pop_back();
  ContinuePoint point;
  point.resourceVersion = rv->get<std::int64_t>();
  const std::size_t slash = key.find('/');
  if (slash == std::string::npos) {
    point.name = std::move(key);
  } else {
    point.ns = key.substr(0, slash);
    point.name = key.substr(slash + 1);
  }
  if (point.name.empty() || point.name.find('/') != std::string::npos ||
      (slash != std::string::npos && point.ns.empty())) {
    return Fail(Errorf("continue key is not valid: malformed start key"));
  }
  return point;
}

}  // namespace cbp::fake
