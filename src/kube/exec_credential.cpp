/*
 * Translates between the JSON that credential plugins exchange and the structs used here.
 * ExecInfoJson writes the request, and ParseExecCredential checks the plugin's answer and fills an
 * ExecCredential, calling ParseRfc3339 for the expiry. Both sides carry the configured API
 * version: the request states it and the answer must repeat it exactly. The functions share no
 * state, and bad input comes back as an error result.
 */
#include "kube/exec_credential.h"

#include <nlohmann/json.hpp>

#include "kube/json_util.h"
#include "util/base64.h"

namespace cbp::kube {
namespace {

using nlohmann::json;

// The string member `key` of `obj`: absent and null read as empty.
Result<std::string> StringMember(const json& obj, const char* key, const char* where) {
  // `where` is the parent's prefix, so a token of the wrong type is reported as "status.token:
  // expected a string".
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Errorf("decoding stdout: %s%s: expected a string", where, key));
  return it->get<std::string>();
}

// Takes exactly `n` digits, with no sign or blank, and fails if `s` is too short. `out` may hold a
// partial number after a failure. Callers ask for at most four digits, so an int cannot overflow.
bool ReadDigits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Result<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view s) {
  using namespace std::chrono;
  int year, month, day, hour, minute, second;
  // The chain stops at the first mismatch, so each index is read after its size test, and all six
  // numbers are set when `shape` is true.
  const bool shape =
      ReadDigits(s, 0, 4, year) && s.size() > 4 && s[4] == '-' && ReadDigits(s, 5, 2, month) &&
      s.size() > 7 && s[7] == '-' && ReadDigits(s, 8, 2, day) && s.size() > 10 && s[10] == 'T' &&
      ReadDigits(s, 11, 2, hour) && s.size() > 13 && s[13] == ':' && ReadDigits(s, 14, 2, minute) &&
      s.size() > 16 && s[16] == ':' && ReadDigits(s, 17, 2, second);
  if (!shape) return Fail(Errorf("invalid RFC 3339 time"));
  // The length of "2006-01-02T15:04:05", where a fraction or the zone begins.
  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    // The first fractional digit is worth 100,000,000 ns, so ".25" adds 200,000,000 and
    // 50,000,000. After nine digits the scale is 0: further digits are accepted but add nothing.
    long long scale = 100000000;
    const std::size_t start = pos;
    long long ns = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return Fail(Errorf("invalid RFC 3339 time"));
    fraction = nanoseconds(ns);
  }
  minutes offset{0};
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!ReadDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ReadDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return Fail(Errorf("invalid RFC 3339 time"));
    }
    // Local time is ahead of UTC for "+", so the offset is subtracted below: 15:04:05+02:00
    // becomes 13:04:05 UTC.
    offset = hours(oh) + minutes(om);
    if (s[pos] == '-') offset = -offset;
    // Skips the sign, two digits, the colon and two digits.
    pos += 6;
  } else {
    return Fail(Errorf("invalid RFC 3339 time"));
  }
  const year_month_day date{std::chrono::year(year), std::chrono::month(month),
                            std::chrono::day(day)};
  // Refuses trailing text and impossible dates such as February 30. Second 60 is let through for
  // leap seconds and rolls over: 23:59:60 becomes 00:00:00 of the next day.
  if (pos != s.size() || !date.ok() || hour > 23 || minute > 59 || second > 60) {
    return Fail(Errorf("invalid RFC 3339 time"));
  }
  // Whole seconds first: years 0 to 9999 fit, while the clock's nanoseconds
  // reach from 1677 to 2262 only. Times beyond that range are clamped to its
  // ends, which compare with any real instant as the time itself would.
  const sys_seconds t = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - offset;
  constexpr sys_seconds kLatest = time_point_cast<seconds>(system_clock::time_point::max());
  constexpr sys_seconds kEarliest = time_point_cast<seconds>(system_clock::time_point::min());
  // These tests must come before the cast to the clock's finer unit, which would overflow outside
  // the range. Equality is clamped too, because adding a fraction to the last whole second could
  // pass the end.
  if (t >= kLatest) return system_clock::time_point::max();
  if (t <= kEarliest) return system_clock::time_point::min();
  return time_point_cast<system_clock::duration>(t) +
         duration_cast<system_clock::duration>(fraction);
}

Result<ExecCredential> ParseExecCredential(std::string_view output, std::string_view apiVersion) {
  auto parsed = ParseJson(output);
  if (!parsed) return Fail(Wrapf(parsed.error(), "decoding stdout"));
  const json& doc = *parsed;
  if (!doc.is_object()) return Fail(Errorf("decoding stdout: the output is not a JSON object"));
  auto gotVersion = StringMember(doc, "apiVersion", "");
  if (!gotVersion) return Fail(gotVersion.error());
  auto kind = StringMember(doc, "kind", "");
  if (!kind) return Fail(kind.error());
  // Checked before the kind, so an empty object is reported as lacking its apiVersion.
  if (gotVersion->empty()) return Fail(Errorf("decoding stdout: apiVersion is not set"));
  if (*kind != "ExecCredential") {
    return Fail(Errorf("decoding stdout: kind is %q, expected \"ExecCredential\"", *kind));
  }
  // No conversion between versions: a v1beta1 answer to a v1 configuration is refused.
  if (*gotVersion != apiVersion) {
    return Fail(
        Errorf("exec plugin is configured to use API version %s, plugin returned version %s",
               apiVersion, *gotVersion));
  }
  auto status = doc.find("status");
  if (status == doc.end() || status->is_null()) {
    return Fail(Errorf("exec plugin didn't return a status field"));
  }
  if (!status->is_object()) return Fail(Errorf("decoding stdout: status: expected an object"));
  ExecCredential cred;
  auto token = StringMember(*status, "token", "status.");
  if (!token) return Fail(token.error());
  auto cert = StringMember(*status, "clientCertificateData", "status.");
  if (!cert) return Fail(cert.error());
  auto key = StringMember(*status, "clientKeyData", "status.");
  if (!key) return Fail(key.error());
  auto expiry = StringMember(*status, "expirationTimestamp", "status.");
  if (!expiry) return Fail(expiry.error());
  cred.Token = std::move(*token);
  cred.ClientCertificateData = std::move(*cert);
  cred.ClientKeyData = std::move(*key);
  // An absent timestamp leaves Expiry unset, which means no expiry. An unreadable one must
  // therefore fail the whole answer, or the credential would count as lasting indefinitely.
  if (!expiry->empty()) {
    auto when = ParseRfc3339(*expiry);
    if (!when) return Fail(Wrapf(when.error(), "decoding stdout: status.expirationTimestamp"));
    cred.Expiry = *when;
  }
  if (cred.Token.empty() && cred.ClientCertificateData.empty() && cred.ClientKeyData.empty()) {
    return Fail(Errorf("exec plugin didn't return a token or cert/key pair"));
  }
  // The two results differ when just one half of the pair came. A token does not make up for the
  // missing half.
  if (cred.ClientCertificateData.empty() != cred.ClientKeyData.empty()) {
    return Fail(Errorf("exec plugin returned only certificate or key, not both"));
  }
  return cred;
}

std::string ExecInfoJson(const ExecConfig& exec, const ExecClusterInfo& cluster) {
  // A braced list of pairs that start with a string becomes a JSON object, not an array.
  json spec = {{"interactive", false}};
  if (exec.ProvideClusterInfo) {
    // The server is written even when empty; the other members appear when they are set.
    json c = {{"server", cluster.Server}};
    if (!cluster.TlsServerName.empty()) c["tls-server-name"] = cluster.TlsServerName;
    if (cluster.Insecure) c["insecure-skip-tls-verify"] = true;
    if (!cluster.CaData.empty()) c["certificate-authority-data"] = EncodeBase64(cluster.CaData);
    if (!cluster.ProxyUrl.empty()) c["proxy-url"] = cluster.ProxyUrl;
    if (cluster.DisableCompression) c["disable-compression"] = true;
    spec["cluster"] = std::move(c);
  }
  // A dump without the replace handler throws on invalid UTF-8. The indent of -1 keeps the text on
  // one line.
  const json info = {{"kind", "ExecCredential"}, {"apiVersion", exec.APIVersion}, {"spec", spec}};
  // Texts from the configuration need not be valid UTF-8; such bytes are replaced.
  return info.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace cbp::kube
