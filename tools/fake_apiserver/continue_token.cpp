/*
 * Turns the position where a paged list stopped into an opaque token, and back. EncodeContinue
 * wraps the position in a small JSON document and encodes it as base64; DecodeContinue undoes
 * these steps in reverse, checking the version, resource version and start key before it returns a
 * point. Both directions share the base64 options and the version constant, so a change to the
 * format has to be made on both sides.
 */
#include "fake_apiserver/continue_token.h"

#include <nlohmann/json.hpp>

#include "util/base64.h"

namespace cbp::fake {
namespace {

// URL-safe base64 without padding; a token whose last character carries
// stray bits is not one this server made.
constexpr Base64Options kTokenBase64{.alphabet = Base64Alphabet::kUrlSafe,
                                     .padding = Base64Padding::kWithout,
                                     .strict = true};
constexpr std::string_view kTokenVersion = "meta.k8s.io/v1";

}  // namespace

std::string EncodeContinue(const ContinuePoint& point) {
  // The start key is "namespace/name" (or "name") plus a NUL byte: the
  // first key after the last one returned.
  std::string start = point.ns.empty() ? point.name : point.ns + "/" + point.name;
  start += '\0';
  nlohmann::ordered_json doc{{"v", kTokenVersion}, {"rv", point.resourceVersion},
                             {"start", std::move(start)}};
  return EncodeBase64(doc.dump(), kTokenBase64);
}

Result<ContinuePoint> DecodeContinue(std::string_view token) {
  // Trailing "=" of any length is tolerated and ignored.
  while (token.ends_with('=')) token.remove_suffix(1);
  auto raw = DecodeBase64(token, kTokenBase64);
  if (!raw) return Fail(Wrapf(raw.error(), "continue key is not valid"));
  // With exceptions off, bad JSON gives a discarded value, which is not an object, so the next
  // check covers both cases.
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
  // Two bytes is the least possible: one character of name and the closing NUL.
  if (key.size() < 2 || key.back() != '\0') {
    return Fail(Errorf("continue key is not valid: malformed start key"));
  }
  key.pop_back();
  ContinuePoint point;
  point.resourceVersion = rv->get<std::int64_t>();
  // "default/web" splits into namespace "default" and name "web"; "node-1" has no slash and is a
  // name alone.
  const std::size_t slash = key.find('/');
  if (slash == std::string::npos) {
    point.name = std::move(key);
  } else {
    point.ns = key.substr(0, slash);
    point.name = key.substr(slash + 1);
  }
  // Turns away keys EncodeContinue wouldn't make from a valid point: "default/" (no name), "/web"
  // (empty namespace) and "a/b/c" (slash in the name).
  if (point.name.empty() || point.name.find('/') != std::string::npos ||
      (slash != std::string::npos && point.ns.empty())) {
    return Fail(Errorf("continue key is not valid: malformed start key"));
  }
  return point;
}

}  // namespace cbp::fake
