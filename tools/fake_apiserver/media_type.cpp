/*
 * Chooses the form of an answer from an Accept header. The header is split at commas, each piece
 * is parsed into a type, parameters and weight, and the pieces are tried from the highest weight
 * down until one can be served. Nothing is shared between calls.
 */
#include "fake_apiserver/media_type.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

namespace cbp::fake {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which a plain char above 127 may
  // have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct MediaRange {
  std::string type;                          // "application/json", lowercase
  std::map<std::string, std::string> params;  // keys lowercase, values unquoted
  double q = 1.0;
};

// Cuts the text at semicolons; the first piece is the type, the rest are key=value parameters.
// "Application/JSON; AS=Table; q=0.8" gives type "application/json", as "Table" and q 0.8. Keys
// are lowercased but values keep their case, and a repeated key keeps its last value.
MediaRange ParseRange(std::string_view text) {
  MediaRange r;
  std::size_t semi = text.find(';');
  r.type = Lower(Trim(text.substr(0, semi)));
  while (semi != std::string_view::npos) {
    const std::size_t next = text.find(';', semi + 1);
    std::string_view param = Trim(text.substr(semi + 1, next == std::string_view::npos
                                                            ? std::string_view::npos
                                                            : next - semi - 1));
    // Advance before the continue below, or a parameter without '=' would loop forever.
    semi = next;
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = Lower(Trim(param.substr(0, eq)));
    std::string_view value = Trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (key == "q") {
      char* end = nullptr;
      const std::string v(value);
      const double q = std::strtod(v.c_str(), &end);
      // A weight that is malformed or negative becomes 0, which rules the range out; one above 1
      // is cut to 1.
      r.q = (end == v.c_str() || *end != '\0' || q < 0) ? 0 : std::min(q, 1.0);
    } else {
      r.params[std::move(key)] = std::string(value);
    }
  }
  return r;
}

// An absent parameter and an empty one look the same to the caller.
std::string Param(const MediaRange& r, const char* key) {
  auto it = r.params.find(key);
  return it == r.params.end() ? std::string() : it->second;
}

// What this range asks for, if the server can produce it for the request.
std::optional<Negotiated> Serve(const MediaRange& r, bool isList) {
  if (r.type != "application/json" && r.type != "application/*" && r.type != "*/*") {
    return std::nullopt;
  }
  if (!Param(r, "stream").empty()) return std::nullopt;
  const std::string as = Param(r, "as");
  const std::string g = Param(r, "g");
  const std::string v = Param(r, "v");
  // Without "as" the range means plain JSON, and g and v are not looked at.
  if (as.empty()) return Negotiated{AnswerForm::kWhole, ""};
  if (g != "meta.k8s.io") return std::nullopt;
  // The name must fit the request: a list is not served as PartialObjectMetadata, nor a single
  // object as PartialObjectMetadataList.
  if (as == (isList ? "PartialObjectMetadataList" : "PartialObjectMetadata") && v == "v1") {
    return Negotiated{AnswerForm::kMetadata, ""};
  }
  if (as == "Table" && (v == "v1" || v == "v1beta1")) return Negotiated{AnswerForm::kTable, v};
  return std::nullopt;
}

}  // namespace

Result<Negotiated> NegotiateAnswer(std::string_view accept, bool isList) {
  if (Trim(accept).empty()) return Negotiated{};
  std::vector<MediaRange> ranges;
  std::size_t start = 0;
  while (start <= accept.size()) {
    std::size_t comma = accept.find(',', start);
    if (comma == std::string_view::npos) comma = accept.size();
    std::string_view one = Trim(accept.substr(start, comma - start));
    if (!one.empty()) ranges.push_back(ParseRange(one));
    start = comma + 1;
  }
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const MediaRange& a, const MediaRange& b) { return a.q > b.q; });
  for (const MediaRange& r : ranges) {
    // A weight of 0 means "not acceptable", so such a range is skipped even if it is the only one.
    if (r.q <= 0) continue;
    if (auto n = Serve(r, isList)) return *n;
  }
  return Fail(Errorf("only the following media types are accepted: application/json, "
                     "application/json;as=%s;g=meta.k8s.io;v=v1, "
                     "application/json;as=Table;g=meta.k8s.io;v=v1",
                     isList ? "PartialObjectMetadataList" : "PartialObjectMetadata"));
}

}  // namespace cbp::fake
