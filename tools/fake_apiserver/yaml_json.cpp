/*
 * Turns YAML or JSON text into ordered JSON documents and hands them to a callback one at a time.
 * For YAML, the yaml-cpp parser fires events into JsonBuilder, which tracks open containers on a
 * stack and anchored values in a table; ReadYamlDocuments takes the result after each document and
 * passes it to the sink. ReadDocuments picks the format by file suffix, and ParseYamlDocuments
 * collects documents from a string. The first error ends the run, but documents already given to
 * the sink are not taken back.
 */
#include "fake_apiserver/yaml_json.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <unordered_map>

namespace cbp::fake {
namespace {

using Json = nlohmann::ordered_json;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether s[from..] is one or more characters, all passing `ok`.
template <typename Pred>
bool AllOf(std::string_view s, std::size_t from, Pred ok) {
  // An empty rest fails, which keeps a lone "+" or "-" from counting as an integer.
  if (from >= s.size()) return false;
  for (std::size_t i = from; i < s.size(); ++i) {
    if (!ok(s[i])) return false;
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloat(std::string_view s) {
  std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  std::size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++fracDigits;
  }
  // One side of the dot may be empty, so "1." and ".5" pass while "." does not.
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (i >= s.size() || !AllOf(s.substr(0, s.size()), i, IsDigit)) return false;
    i = s.size();
  }
  // Leftover text means no float: "1.2.3" stops at the second dot, with i at 3 of 5.
  return i == s.size();
}

// Types one plain scalar by the YAML 1.2 core schema. Values JSON cannot
// hold (.inf, .nan) stay strings.
Json PlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  const std::size_t sign = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (AllOf(s, sign, IsDigit)) {
    // strtoll reports overflow through errno and does not clear it on success, so it is reset
    // before each call.
    errno = 0;
    const long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (errno == 0) return v;
    // 9223372036854775808 overflows long long but fits here. Negative numbers are kept out because
    // strtoull would accept a minus sign and wrap. Integers that fit neither type become doubles
    // and may lose digits.
    if (s[0] != '-') {
      errno = 0;
      const unsigned long long u = std::strtoull(s.c_str() + sign, nullptr, 10);
      if (errno == 0) return u;
    }
    return std::strtod(s.c_str(), nullptr);
  }
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    const bool hex = s[1] == 'x';
    const bool ok =
        hex ? AllOf(s, 2, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })
            : AllOf(s, 2, [](char c) { return c >= '0' && c <= '7'; });
    if (ok) {
      errno = 0;
      // The prefix is skipped by hand, as strtoull does not know "0o". "0x1F" gives 16 + 15 = 31;
      // a value beyond 64 bits stays a string.
      const unsigned long long u = std::strtoull(s.c_str() + 2, nullptr, hex ? 16 : 8);
      if (errno == 0) return u;
    }
    return s;
  }
  if (IsFloat(s)) {
    const double d = std::strtod(s.c_str(), nullptr);
    // "1e999" matches the pattern but overflows to infinity, so it stays a string.
    if (std::isfinite(d)) return d;
  }
  return s;
}

// yaml-cpp gives untagged plain scalars the tag "?" and quoted or block ones "!", so '3' in quotes
// stays a string while a bare 3 becomes a number.
Json TypedScalar(const std::string& tag, const std::string& value) {
  if (tag == "?") return PlainScalar(value);
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return value;
  if (tag == "tag:yaml.org,2002:null") return nullptr;
  // Other explicit tags (!!int, !!bool, ...) are typed like plain scalars.
  return PlainScalar(value);
}

// Builds JSON documents straight from parser events, without an
// intermediate node tree.
class JsonBuilder : public YAML::EventHandler {
 public:
  explicit JsonBuilder(std::string where) : where_(std::move(where)) {}

  // The finished document, if the last one parsed had content.
  std::optional<Json> Take() {
    std::optional<Json> d = std::move(doc_);
    // Moving from an optional leaves it engaged, so without the reset the next call would return a
    // moved-from value.
    doc_.reset();
    return d;
  }
  const std::optional<Error>& Failure() const { return error_; }

  // Clearing the anchors keeps an alias from reaching into an earlier document. `error_` is
  // deliberately not among the state reset here: a failure persists for the builder's lifetime.
  void OnDocumentStart(const YAML::Mark&) override {
    stack_.clear();
    anchors_.clear();
    doc_.reset();
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (AwaitingKey()) return Bad(mark, "mapping keys cannot be empty");
    Remember(anchor, Json(nullptr));
    Add(Json(nullptr));
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    // A container's anchor is stored when the container closes, so an alias to a container from
    // inside it, as in &a [*a], is refused here.
    if (it == anchors_.end()) return Bad(mark, "unknown alias");
    if (AwaitingKey()) {
      // Anchored values are already typed: after "&n 2" the alias *n holds a number and is refused
      // as a key.
      if (!it->second.is_string()) return Bad(mark, "mapping keys must be scalars");
      stack_.back().key = it->second.get<std::string>();
      return;
    }
    Add(Json(it->second));
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // Keys skip TypedScalar, so 1 and true stay the texts "1" and "true".
    if (AwaitingKey()) {
      stack_.back().key = value;
      Remember(anchor, Json(value));
      return;
    }
    Json v = TypedScalar(tag, value);
    Remember(anchor, v);
    Add(std::move(v));
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    if (AwaitingKey()) return Bad(mark, "mapping keys must be scalars");
    stack_.push_back(Frame{Json::array(), std::nullopt, anchor});
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    if (AwaitingKey()) return Bad(mark, "mapping keys must be scalars");
    stack_.push_back(Frame{Json::object(), std::nullopt, anchor});
  }
  void OnMapEnd() override { Close(); }

 private:
  // One container that is still open. In a map, an empty `key` means the next event is a key; in
  // an array it stays empty.
  struct Frame {
    Json value;
    std::optional<std::string> key;  // maps: the key whose value comes next
    YAML::anchor_t anchor;
  };

  bool AwaitingKey() const {
    return !stack_.empty() && stack_.back().value.is_object() && !stack_.back().key;
  }

  void Remember(YAML::anchor_t anchor, const Json& v) {
    // The value is copied, so each alias expands to an independent JSON value.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = v;
  }

  // Puts a finished value where it belongs: as the document itself, at the end of the open array,
  // or under the map's pending key. Clearing that key makes the map await its next one. A repeated
  // key overwrites the earlier value.
  void Add(Json v) {
    if (error_) return;
    if (stack_.empty()) {
      doc_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(v));
    } else {
      top.value[*top.key] = std::move(v);
      top.key.reset();
    }
  }

  void Close() {
    // A refused container key pushed no frame, yet its end event still arrives and pops the
    // enclosing map. That map's own end can then find the stack empty.
    if (stack_.empty()) return;
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // The anchor needs its copy before the value is moved into the parent.
    Remember(f.anchor, f.value);
    Add(std::move(f.value));
  }

  void Bad(const YAML::Mark& mark, const char* what) {
    // Keeps the first problem, since parsing runs on to the end of the document and may hit
    // follow-up errors. Marks count lines from 0, messages from 1.
    if (!error_) error_ = Errorf("%s: line %d: %s", where_, mark.line + 1, what);
  }

  std::string where_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Json> anchors_;
  std::optional<Json> doc_;
  std::optional<Error> error_;
};

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

Status ReadYamlDocuments(std::istream& in, const std::string& where, const DocumentSink& sink) {
  JsonBuilder builder(where);
  int index = 0;
  try {
    YAML::Parser parser(in);
    while (parser.HandleNextDocument(builder)) {
      // Checked before Take, because after a refused event the document is incomplete.
      if (builder.Failure()) return Fail(*builder.Failure());
      std::optional<Json> doc = builder.Take();
      // Skipped documents count too: in "---\n---\na: 1" the mapping reaches the sink with index
      // 2.
      ++index;
      if (!doc || doc->is_null()) continue;
      if (auto ok = sink(std::move(*doc), index); !ok) return ok;
    }
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("%s: line %d: %s", where, e.mark.line + 1, e.msg));
  }
  // To the parser a failed read can look like the end of input, so the stream state is checked
  // afterwards.
  if (in.bad()) return Fail(Errorf("%s: read error", where));
  return {};
}

// On failure the documents gathered so far are discarded and just the error is returned.
Result<std::vector<Json>> ParseYamlDocuments(const std::string& text, const std::string& where) {
  std::istringstream in(text);
  std::vector<Json> out;
  auto ok = ReadYamlDocuments(in, where, [&](Json&& doc, int) -> Status {
    out.push_back(std::move(doc));
    return {};
  });
  if (!ok) return Fail(ok.error());
  return out;
}

Status ReadDocuments(const std::string& path, const DocumentSink& sink) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("cannot open %q: %s", path, std::strerror(errno)));
  // The comparison is case-sensitive, and any other suffix is read as YAML.
  if (!EndsWith(path, ".json")) return ReadYamlDocuments(in, path, sink);
  Json doc;
  try {
    doc = Json::parse(in);
  } catch (const Json::parse_error& e) {
    return Fail(Errorf("%s: not valid JSON near byte %d", path, static_cast<long long>(e.byte)));
  }
  // A JSON file holds one document, so its index is 1. Unlike in the YAML path, a null document is
  // passed on.
  return sink(std::move(doc), 1);
}

}  // namespace cbp::fake
