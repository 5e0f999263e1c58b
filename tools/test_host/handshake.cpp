/*
 * Turns one line of text into a checked Handshake, or into an error that quotes the line and gives
 * the reason. The line is split on '|' and the fields are checked from left to right, so the first
 * bad field decides the reason. Nothing is kept between calls.
 */
#include "test_host/handshake.h"

#include <charconv>
#include <vector>


namespace cbp::testhost {
namespace {

// N separators give N + 1 fields, empty ones included: "a||b" gives "a", "" and "b". The views
// point into `text` and are valid only while its buffer lives.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// A decimal integer with an optional sign and nothing else.
bool ParseInt(std::string_view text, int& out) {
  // from_chars takes a leading minus but not a plus, so the plus goes first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first non-digit and still succeeds, as for "1x"; the end check rejects
  // that.
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

Result<Handshake> ParseHandshakeLine(std::string_view line) {
  auto invalid = [&](const std::string& why) {
    return Fail(Errorf("invalid handshake line %q: %s", std::string(line), why));
  };
  std::vector<std::string_view> fields = Split(line, '|');
  if (fields.size() != 6 && fields.size() != 7) {
    return invalid(Sprintf("%d fields, want 6 or 7", static_cast<long long>(fields.size())));
  }
  Handshake h;
  h.raw = std::string(line);
  if (!ParseInt(fields[0], h.coreVersion)) {
    return invalid(Sprintf("core protocol version %q is not an integer", fields[0]));
  }
  if (h.coreVersion != kCoreProtocolVersion) {
    return invalid(
        Sprintf("core protocol version %d, want %d", h.coreVersion, kCoreProtocolVersion));
  }
  if (!ParseInt(fields[1], h.appVersion)) {
    return invalid(Sprintf("application protocol version %q is not an integer", fields[1]));
  }
  h.network = std::string(fields[2]);
  h.address = std::string(fields[3]);
  h.protocol = std::string(fields[4]);
  h.serverCertB64 = std::string(fields[5]);
  if (h.network != kHandshakeNetwork) {
    return invalid(Sprintf("network %q, want %q", h.network, kHandshakeNetwork));
  }
  if (h.address.empty()) return invalid("empty address");
  if (h.protocol != kHandshakeProtocol) {
    return invalid(Sprintf("protocol %q, want %q", h.protocol, kHandshakeProtocol));
  }
  // Decoded only as a check; the handshake keeps the base64 text.
  if (!h.serverCertB64.empty()) {
    auto der = DecodeBase64(h.serverCertB64, kCertificateBase64);
    if (!der) return invalid(Sprintf("server certificate: %s", der.error()));
  }
  // Any other seventh field, such as "1", is accepted and means false.
  h.multiplexed = fields.size() == 7 && fields[6] == "true";
  return h;
}

}  // namespace cbp::testhost
