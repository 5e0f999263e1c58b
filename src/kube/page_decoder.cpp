// A single-pass JSON scanner that reads only the members the decoders need
// and validates everything it skips, without building a tree.
//
// Every read checks the end of the input, so the body needs no padding. The
// typed readers descend recursively only along the few known members (at
// most seven levels); any other value is skipped by an iterative loop whose
// nesting stack is a fixed bit set, so hostile nesting costs no stack and
// no allocation.
//
// Errors come in two kinds. Invalid JSON (syntax, encoding, nesting deeper
// than kMaxJsonDepth) stops the scan at once. A value of the wrong type is
// recorded with its path and the scan goes on, so that invalid JSON anywhere
// in the body is reported in preference to a type problem.
#include "kube/page_decoder.h"

#include <bitset>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <tuple>
#include <utility>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kube/json_util.h"
#include "util/text.h"
#include "util/utf8.h"

namespace cbp::kube {
namespace {

constexpr const char* kEndOfInput = "unexpected end of input";

// Thrown when the body is not JSON or nests too deeply.
struct Invalid {
  std::size_t offset;
  const char* what;  // nullptr for the depth limit
};

// A JSON path kept on the stack while descending; rendered only for an
// error text ("items[3].metadata.labels.app").
struct Path {
  enum class Kind { kRoot, kMember, kIndex };
  const Path* parent = nullptr;
  Kind kind = Kind::kRoot;
  std::string_view member;
  std::size_t index = 0;

  Path Member(std::string_view name) const { return {this, Kind::kMember, name, 0}; }
  Path Index(std::size_t i) const { return {this, Kind::kIndex, {}, i}; }

  std::string Text() const {
    std::string out;
    AppendTo(out);
    return out;
  }

 private:
  void AppendTo(std::string& out) const {
    if (parent) parent->AppendTo(out);
    if (kind == Kind::kMember) {
      if (parent && parent->kind != Kind::kRoot) out += '.';
      out.append(member);
    } else if (kind == Kind::kIndex) {
      out += '[';
      out += std::to_string(index);
      out += ']';
    }
  }
};

// A value of the wrong type: where, and what was expected.
struct Problem {
  std::string path;
  const char* what = nullptr;
};

// Whether a string byte can be copied as it is: not the closing quote, not
// an escape, not a control character, not the start of a multi-byte
// sequence (which is validated separately).
inline bool IsPlain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The first byte in [q, end) that is not plain, or end.
inline const char* SkipPlain(const char* q, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - q >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // A signed compare with 0x20 also catches the bytes from 0x80 up.
    const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    const __m128i hit = _mm_or_si128(special, _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return q + __builtin_ctz(static_cast<unsigned>(mask));
    q += 16;
  }
#endif
  while (q < end && IsPlain(static_cast<unsigned char>(*q))) ++q;
  return q;
}

class Reader {
 public:
  Reader(std::string_view text, std::string& scratch, std::string& values)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        scratch_(scratch),
        value_(values) {}

  // Reads the whole body: `readRoot` consumes the root object, with p_ at
  // its opening brace. Invalid JSON goes before type problems, and type
  // problems are reported by slot (see SetSlot), so a decoder can report one
  // part of the answer before another regardless of member order.
  template <typename Fn>
  Status Run(const char* what, Fn readRoot) {
    try {
      if (Next() != '{') {
        SkipValue(0);
        End();
        return Fail(Errorf("decoding %s: the answer is not a JSON object", what));
      }
      readRoot();
      End();
    } catch (const Invalid& e) {
      if (e.what == nullptr) {
        return Fail(Errorf("decoding %s: JSON nests deeper than %d levels at byte %d", what,
                           kMaxJsonDepth, e.offset));
      }
      return Fail(Errorf("decoding %s: invalid JSON at byte %d: %s", what, e.offset, e.what));
    }
    for (const Problem& p : problems_) {
      if (p.what) return Fail(Errorf("decoding %s: %s: %s", what, p.path, p.what));
    }
    return {};
  }

  // Which problem slot type errors go to from now on.
  void SetSlot(std::size_t slot) { slot_ = slot; }

  // The next character after white space, not consumed; '\0' at the end.
  char Next() {
    while (p_ < end_) {
      const char c = *p_;
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return c;
      ++p_;
    }
    return '\0';
  }

  // Calls fn(key) for each member of the object at p_, which opens nesting
  // level `depth`; fn must consume the member's value.
  template <typename Fn>
  void Members(std::size_t depth, Fn fn) {
    if (depth > kMaxJsonDepth) TooDeep(p_);
    ++p_;
    char c = Next();
    if (c == '}') {
      ++p_;
      return;
    }
    for (;;) {
      fn(MemberName(c));
      c = Next();
      if (c == ',') {
        ++p_;
        c = Next();
        continue;
      }
      if (c != '}') Reject(p_, "expected ',' or '}'");
      ++p_;
      return;
    }
  }

  // Calls fn(i) for each element of the array at p_, which opens nesting
  // level `depth`; fn must consume the element.
  template <typename Fn>
  void Elements(std::size_t depth, Fn fn) {
    if (depth > kMaxJsonDepth) TooDeep(p_);
    ++p_;
    if (Next() == ']') {
      ++p_;
      return;
    }
    for (std::size_t i = 0;; ++i) {
      fn(i);
      const char c = Next();
      if (c == ',') {
        ++p_;
        continue;
      }
      if (c != ']') Reject(p_, "expected ',' or ']'");
      ++p_;
      return;
    }
  }

  // The value at p_ is null: consumes it.
  bool Null() {
    if (Next() != 'n') return false;
    Literal("null");
    return true;
  }

  // A string value (null reads as empty) at `depth` levels of nesting, as
  // a view that is valid until the next value is read.
  std::string_view StringView(const Path& path, std::size_t depth) {
    const char c = Next();
    if (c == '"') {
      bool escaped = false;
      return ScanString<true>(&value_, escaped);
    }
    if (!Null()) Mismatch(path, "expected a string", depth);
    return {};
  }

  // A string value (null reads as empty) at `depth` levels of nesting.
  void String(std::string& out, const Path& path, std::size_t depth) {
    const char c = Next();
    if (c == '"') {
      bool escaped = false;
      const std::string_view v = ScanString<true>(&out, escaped);
      if (!escaped) out.assign(v);
    } else if (Null()) {
      out.clear();
    } else {
      Mismatch(path, "expected a string", depth);
    }
  }

  // A boolean value (null reads as false).
  void Bool(bool& out, const Path& path, std::size_t depth) {
    const char c = Next();
    if (c == 't') {
      Literal("true");
      out = true;
    } else if (c == 'f') {
      Literal("false");
      out = false;
    } else if (Null()) {
      out = false;
    } else {
      Mismatch(path, "expected a boolean", depth);
    }
  }

  // An object of strings (labels, annotations, data); null reads as
  // empty. Calls add(key, value) for each member in order, with views valid
  // for the call.
  template <typename Add>
  void StringMembers(const Path& path, std::size_t depth, Add add) {
    if (Null()) return;
    if (Next() != '{') return Mismatch(path, "expected an object", depth);
    Members(depth + 1, [&](std::string_view key) {
      const std::string_view value = StringView(path.Member(key), depth + 1);
      add(key, value);
    });
  }

  // An object of strings into sorted pairs; null reads as empty. `buffer`
  // collects the pairs so that `out` is allocated once at its final size.
  void StringMap(StringPairs& out, StringPairs& buffer, const Path& path, std::size_t depth) {
    out.clear();
    buffer.clear();
    StringMembers(path, depth, [&](std::string_view key, std::string_view value) {
      buffer.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(value));
    });
    out.assign(std::make_move_iterator(buffer.begin()), std::make_move_iterator(buffer.end()));
    NormalizePairs(out);
  }

  // Records a value of the wrong type and skips it.
  void Mismatch(const Path& path, const char* what, std::size_t depth) {
    Problem& p = problems_[slot_];
    if (!p.what) p = Problem{path.Text(), what};
    SkipValue(depth);
  }

  // Skips and validates the value at p_, which sits inside `depth` levels
  // of nesting.
  void SkipValue(std::size_t depth) {
    char c = Next();
    if (c != '{' && c != '[') return SkipScalar(c);
    std::bitset<kMaxJsonDepth + 1> isObject;  // per level opened here
    std::size_t open = 0;
    for (;;) {
      // p_ is at the bracket `c` of a container to enter.
      if (depth + open + 1 > kMaxJsonDepth) TooDeep(p_);
      const bool object = c == '{';
      isObject[open++] = object;
      ++p_;
      c = Next();
      if (c == (object ? '}' : ']')) {
        ++p_;
        --open;
      } else {
        if (object) c = MemberValue(c);
        if (c == '{' || c == '[') continue;
        SkipScalar(c);
      }
      // A value has ended: close the containers that end after it, and
      // find the next value.
      for (;;) {
        if (open == 0) return;
        const bool inObject = isObject[open - 1];
        c = Next();
        if (c == ',') {
          ++p_;
          c = Next();
          if (inObject) c = MemberValue(c);
          if (c == '{' || c == '[') break;
          SkipScalar(c);
          continue;
        }
        if (c != (inObject ? '}' : ']')) {
          Reject(p_, inObject ? "expected ',' or '}'" : "expected ',' or ']'");
        }
        ++p_;
        --open;
      }
    }
  }

 private:
  // Only white space may follow the root value.
  void End() {
    if (Next() != '\0' || p_ != end_) Reject(p_, "unexpected data after the JSON value");
  }

  [[noreturn, gnu::cold, gnu::noinline]] void Reject(const char* at, const char* what) const {
    throw Invalid{static_cast<std::size_t>(at - begin_), at >= end_ ? kEndOfInput : what};
  }

  [[noreturn, gnu::cold, gnu::noinline]] void TooDeep(const char* at) const {
    throw Invalid{static_cast<std::size_t>(at - begin_), nullptr};
  }

  // Reads a member name at p_ (first character `c`) and its colon. The view
  // is valid until the next member name is read.
  std::string_view MemberName(char c) {
    if (c != '"') Reject(p_, "expected a member name");
    bool escaped = false;
    const std::string_view key = ScanString<true>(&scratch_, escaped);
    if (Next() != ':') Reject(p_, "expected ':' after a member name");
    ++p_;
    return key;
  }

  // Skips a member name and its colon; returns the first character of the value.
  char MemberValue(char c) {
    if (c != '"') Reject(p_, "expected a member name");
    bool escaped = false;
    ScanString<false>(nullptr, escaped);
    if (Next() != ':') Reject(p_, "expected ':' after a member name");
    ++p_;
    return Next();
  }

  void SkipScalar(char c) {
    switch (c) {
      case '"': {
        bool escaped = false;
        ScanString<false>(nullptr, escaped);
        return;
      }
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return Number();
      default:
        Reject(p_, "expected a value");
    }
  }

  void Literal(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (p_ + i >= end_ || p_[i] != word[i]) Reject(p_ + i, "invalid literal");
    }
    p_ += word.size();
  }

  bool DigitAt(const char* q) const { return q < end_ && *q >= '0' && *q <= '9'; }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  void Number() {
    const char* q = p_;
    if (*q == '-') ++q;
    if (!DigitAt(q)) Reject(q, "invalid number");
    if (*q == '0') {
      ++q;
      if (DigitAt(q)) Reject(q, "leading zero in number");
    } else {
      while (DigitAt(q)) ++q;
    }
    if (q < end_ && *q == '.') {
      ++q;
      if (!DigitAt(q)) Reject(q, "invalid number");
      while (DigitAt(q)) ++q;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      ++q;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (!DigitAt(q)) Reject(q, "invalid number");
      while (DigitAt(q)) ++q;
    }
    p_ = q;
  }

  // Reads the string whose opening quote is at p_. Without escapes the
  // result is a view of the input and `dst` is untouched; with escapes it is
  // decoded into `dst` (when kDecode) and `escaped` is set.
  template <bool kDecode>
  std::string_view ScanString(std::string* dst, bool& escaped) {
    const char* const start = ++p_;
    const char* segment = start;  // first byte not yet copied to dst
    const char* q = start;
    for (;;) {
      q = SkipPlain(q, end_);
      if (q >= end_) Reject(q, kEndOfInput);
      const auto c = static_cast<unsigned char>(*q);
      if (c == '"') {
        p_ = q + 1;
        if (!escaped) return {start, static_cast<std::size_t>(q - start)};
        if constexpr (kDecode) {
          dst->append(segment, q);
          return *dst;
        }
        return {};
      }
      if (c == '\\') {
        if constexpr (kDecode) {
          if (!escaped) dst->clear();
          dst->append(segment, q);
        }
        escaped = true;
        q = Escape<kDecode>(q, dst);
        segment = q;
      } else if (c < 0x20) {
        Reject(q, "control character in string");
      } else {
        q += Utf8Sequence(q);
      }
    }
  }

  // The length of the valid UTF-8 sequence at q.
  std::size_t Utf8Sequence(const char* q) const {
    char32_t cp;
    const std::size_t n = DecodeUtf8(std::string_view(q, static_cast<std::size_t>(end_ - q)), cp);
    if (n != 0) return n;
    // A sequence cut off by the end of the input is a truncation.
    const auto b0 = static_cast<unsigned char>(*q);
    const std::size_t want = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    bool prefix = b0 >= 0xC2 && b0 <= 0xF4 && static_cast<std::size_t>(end_ - q) < want;
    for (const char* r = q + 1; prefix && r < end_; ++r) {
      prefix = (static_cast<unsigned char>(*r) & 0xC0) == 0x80;
    }
    Reject(prefix ? end_ : q, "invalid UTF-8 in string");
  }

  // Decodes the escape whose backslash is at q; returns the byte after it.
  template <bool kDecode>
  const char* Escape(const char* q, std::string* dst) {
    if (q + 1 >= end_) Reject(end_, kEndOfInput);
    char decoded;
    switch (q[1]) {
      case '"':
      case '\\':
      case '/':
        decoded = q[1];
        break;
      case 'b':
        decoded = '\b';
        break;
      case 'f':
        decoded = '\f';
        break;
      case 'n':
        decoded = '\n';
        break;
      case 'r':
        decoded = '\r';
        break;
      case 't':
        decoded = '\t';
        break;
      case 'u':
        return Unicode<kDecode>(q, dst);
      default:
        Reject(q, "invalid escape in string");
    }
    if constexpr (kDecode) dst->push_back(decoded);
    return q + 2;
  }

  // The four hex digits at q.
  char32_t Hex4(const char* q) const {
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (q + i >= end_) Reject(end_, kEndOfInput);
      const int d = HexValue(q[i]);
      if (d < 0) Reject(q + i, "invalid \\u escape");
      v = v << 4 | static_cast<char32_t>(d);
    }
    return v;
  }

  // A \uXXXX escape at q, or a surrogate pair of two; a surrogate without
  // its partner is refused, as it has no UTF-8 form.
  template <bool kDecode>
  const char* Unicode(const char* q, std::string* dst) {
    char32_t cp = Hex4(q + 2);
    const char* next = q + 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (next + 1 < end_ && next[0] == '\\' && next[1] == 'u') {
        const char32_t low = Hex4(next + 2);
        if (low < 0xDC00 || low > 0xDFFF) Reject(q, "unpaired surrogate in \\u escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        next += 6;
      } else {
        // A pair cut off by the end of the input is a truncation.
        const bool cut = next >= end_ || (next + 1 >= end_ && *next == '\\');
        Reject(cut ? end_ : q, "unpaired surrogate in \\u escape");
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      Reject(q, "unpaired surrogate in \\u escape");
    }
    if constexpr (kDecode) AppendUtf8(*dst, cp);
    return next;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  std::string& scratch_;  // decoded member names
  std::string& value_;    // decoded string values
  Problem problems_[2];
  std::size_t slot_ = 0;
};

// Where the metadata of an object goes. The decoders read every member
// the same way whatever the sink keeps, so they accept and refuse the same
// answers.
//
// The plain sink: an ObjectMeta with every member of its owner references.
struct MetaSink {
  ObjectMeta& meta;
  StringPairs& buffer;  // a map's pairs while it is read

  void Reset() { meta = ObjectMeta{}; }
  void Name(std::string_view v) { meta.Name.assign(v); }
  void Namespace(std::string_view v) { meta.Namespace.assign(v); }
  void UID(std::string_view v) { meta.UID.assign(v); }
  void BeginLabels() {
    meta.Labels.clear();
    buffer.clear();
  }
  void Label(std::string_view key, std::string_view value) {
    buffer.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                        std::forward_as_tuple(value));
  }
  void EndLabels() {
    meta.Labels.assign(std::make_move_iterator(buffer.begin()),
                       std::make_move_iterator(buffer.end()));
    NormalizePairs(meta.Labels);
  }
  void BeginOwners() { meta.OwnerReferences.clear(); }
  void AddOwner() { meta.OwnerReferences.emplace_back(); }
  void OwnerAPIVersion(std::string_view v) { meta.OwnerReferences.back().APIVersion.assign(v); }
  void OwnerKind(std::string_view v) { meta.OwnerReferences.back().Kind.assign(v); }
  void OwnerName(std::string_view v) { meta.OwnerReferences.back().Name.assign(v); }
  void OwnerUID(std::string_view v) { meta.OwnerReferences.back().UID.assign(v); }
  void OwnerController(bool v) { meta.OwnerReferences.back().Controller = v; }
  void OwnerBlockOwnerDeletion(bool v) { meta.OwnerReferences.back().BlockOwnerDeletion = v; }
  void EndOwners() {}
};

// The compact sink: a record of a RecordStore, written in place. Names and
// UIDs are copied into the store, the namespace and labels kept once per
// store; of owner references only the UID is kept.
struct RecordSink {
  RecordStore& store;
  std::size_t index;  // of the record in the store
  std::vector<LabelView>& labels;
  std::vector<std::string_view>& owners;

  ObjectRecord& record() { return store.At(index); }
  void Reset() { record() = ObjectRecord{}; }
  void Name(std::string_view v) { record().Name = store.Copy(v); }
  void Namespace(std::string_view v) { record().Namespace = store.Intern(v); }
  void UID(std::string_view v) { record().UID = store.Copy(v); }
  void BeginLabels() {
    record().Labels = {};
    labels.clear();
  }
  void Label(std::string_view key, std::string_view value) {
    labels.emplace_back(store.Intern(key), store.Intern(value));
  }
  void EndLabels() {
    NormalizePairs(labels);
    record().Labels = store.CopyArray(std::span<const LabelView>(labels));
  }
  void BeginOwners() {
    record().OwnerUIDs = {};
    owners.clear();
  }
  void AddOwner() { owners.emplace_back(); }
  void OwnerAPIVersion(std::string_view) {}
  void OwnerKind(std::string_view) {}
  void OwnerName(std::string_view) {}
  void OwnerUID(std::string_view v) { owners.back() = store.Copy(v); }
  void OwnerController(bool) {}
  void OwnerBlockOwnerDeletion(bool) {}
  void EndOwners() {
    record().OwnerUIDs = store.CopyArray(std::span<const std::string_view>(owners));
  }
};

// Reads a boolean member into `set`.
template <typename Set>
void ReadBool(Reader& r, const Path& path, std::size_t depth, Set set) {
  bool value = false;
  r.Bool(value, path, depth);
  set(value);
}

// Reads the members of owner reference objects.
template <typename Sink>
void ReadOwnerReferences(Reader& r, Sink& sink, const Path& path, std::size_t depth) {
  sink.BeginOwners();
  if (r.Null()) return sink.EndOwners();
  if (r.Next() != '[') return r.Mismatch(path, "expected an array", depth);
  r.Elements(depth + 1, [&](std::size_t i) {
    const Path refPath = path.Index(i);
    sink.AddOwner();
    if (r.Next() != '{') return r.Mismatch(refPath, "expected an object", depth + 1);
    const std::size_t d = depth + 2;
    r.Members(d, [&](std::string_view key) {
      if (key == "apiVersion") {
        sink.OwnerAPIVersion(r.StringView(refPath.Member("apiVersion"), d));
      } else if (key == "kind") {
        sink.OwnerKind(r.StringView(refPath.Member("kind"), d));
      } else if (key == "name") {
        sink.OwnerName(r.StringView(refPath.Member("name"), d));
      } else if (key == "uid") {
        sink.OwnerUID(r.StringView(refPath.Member("uid"), d));
      } else if (key == "controller") {
        ReadBool(r, refPath.Member("controller"), d, [&](bool v) { sink.OwnerController(v); });
      } else if (key == "blockOwnerDeletion") {
        ReadBool(r, refPath.Member("blockOwnerDeletion"), d,
                 [&](bool v) { sink.OwnerBlockOwnerDeletion(v); });
      } else {
        r.SkipValue(d);
      }
    });
  });
  sink.EndOwners();
}

// Reads the value of a "metadata" member inside `depth` levels; null reads
// as empty. A later "metadata" member replaces an earlier one.
template <typename Sink>
void ReadMetadata(Reader& r, Sink& sink, const Path& path, std::size_t depth) {
  sink.Reset();
  if (r.Null()) return;
  if (r.Next() != '{') return r.Mismatch(path, "expected an object", depth);
  const std::size_t d = depth + 1;
  r.Members(d, [&](std::string_view key) {
    if (key == "name") {
      sink.Name(r.StringView(path.Member("name"), d));
    } else if (key == "namespace") {
      sink.Namespace(r.StringView(path.Member("namespace"), d));
    } else if (key == "uid") {
      sink.UID(r.StringView(path.Member("uid"), d));
    } else if (key == "labels") {
      sink.BeginLabels();
      r.StringMembers(path.Member("labels"), d,
                      [&](std::string_view k, std::string_view v) { sink.Label(k, v); });
      sink.EndLabels();
    } else if (key == "ownerReferences") {
      ReadOwnerReferences(r, sink, path.Member("ownerReferences"), d);
    } else {
      r.SkipValue(d);
    }
  });
}

// Calls fn(i, path) for each element of the root's "items" member (p_ at
// its value); null reads as no items.
template <typename Fn>
void ForEachItem(Reader& r, const Path& items, Fn fn) {
  if (r.Null()) return;
  if (r.Next() != '[') return r.Mismatch(items, "expected an array", 1);
  r.Elements(2, [&](std::size_t i) { fn(items.Index(i)); });
}

}  // namespace

struct PageDecoder::Impl {
  std::string scratch;  // member names with escapes
  std::string values;   // string values with escapes
  std::vector<LabelView> labels;         // a record's labels while they are read
  std::vector<std::string_view> owners;  // a record's owner UIDs while they are read
  StringPairs pairs;    // a map's pairs while it is read
};

PageDecoder::PageDecoder() : impl_(std::make_unique<Impl>()) {}

PageDecoder::~PageDecoder() = default;

namespace {

// Decodes a metadata list: the continue token into `token`, and each item
// through the sink that items.Add() returns. items.Clear() drops the items
// read so far (a later "items" member replaces an earlier one).
template <typename Items>
Status DecodeList(Reader& r, std::string& token, Items& items) {
  const Path root;
  // Problems in the list's own metadata are reported before those of items.
  return r.Run("list", [&] {
    r.Members(1, [&](std::string_view key) {
      if (key == "metadata") {
        r.SetSlot(0);
        token.clear();
        const Path path = root.Member("metadata");
        if (r.Null()) return;
        if (r.Next() != '{') return r.Mismatch(path, "expected an object", 1);
        r.Members(2, [&](std::string_view k) {
          if (k == "continue") {
            r.String(token, path.Member("continue"), 2);
          } else {
            r.SkipValue(2);
          }
        });
      } else if (key == "items") {
        r.SetSlot(1);
        items.Clear();
        ForEachItem(r, root.Member("items"), [&](const Path& path) {
          auto sink = items.Add();
          if (r.Next() != '{') return r.Mismatch(path, "expected an object", 2);
          r.Members(3, [&](std::string_view k) {
            if (k == "metadata") {
              ReadMetadata(r, sink, path.Member("metadata"), 3);
            } else {
              r.SkipValue(3);
            }
          });
        });
      } else {
        r.SkipValue(1);
      }
    });
  });
}

}  // namespace

Status PageDecoder::DecodeMetadataList(std::string& body, MetadataPage& out) {
  struct Items {
    MetadataPage& page;
    StringPairs& buffer;
    void Clear() { page.Items.clear(); }
    MetaSink Add() { return MetaSink{page.Items.emplace_back(), buffer}; }
  } items{out, impl_->pairs};
  out.Items.clear();
  out.Continue.clear();
  Reader r(body, impl_->scratch, impl_->values);
  Status st = DecodeList(r, out.Continue, items);
  if (!st) {
    out.Items.clear();
    out.Continue.clear();
  }
  return st;
}

Status PageDecoder::DecodeMetadataRecords(std::string& body, RecordStore& out,
                                          std::string& continueToken) {
  const std::size_t first = out.size();
  struct Items {
    RecordStore& store;
    std::size_t first;
    Impl& impl;
    void Clear() { store.Truncate(first); }
    RecordSink Add() { return RecordSink{store, store.Append(), impl.labels, impl.owners}; }
  } items{out, first, *impl_};
  continueToken.clear();
  Reader r(body, impl_->scratch, impl_->values);
  Status st = DecodeList(r, continueToken, items);
  if (!st) {
    out.Truncate(first);
    continueToken.clear();
  }
  return st;
}

Result<ObjectMeta> PageDecoder::DecodeObjectMetadata(std::string& body) {
  ObjectMeta meta;
  MetaSink sink{meta, impl_->pairs};
  Reader r(body, impl_->scratch, impl_->values);
  const Path root;
  Status st = r.Run("object", [&] {
    r.Members(1, [&](std::string_view key) {
      if (key == "metadata") {
        ReadMetadata(r, sink, root.Member("metadata"), 1);
      } else {
        r.SkipValue(1);
      }
    });
  });
  if (!st) return Fail(st.error());
  return meta;
}

Result<std::vector<StringPairs>> PageDecoder::DecodeConfigMapData(std::string& body) {
  std::vector<StringPairs> out;
  Reader r(body, impl_->scratch, impl_->values);
  const Path root;
  Status st = r.Run("list", [&] {
    r.Members(1, [&](std::string_view key) {
      if (key != "items") return r.SkipValue(1);
      out.clear();
      ForEachItem(r, root.Member("items"), [&](const Path& path) {
        StringPairs& data = out.emplace_back();
        if (r.Next() != '{') return r.Mismatch(path, "expected an object", 2);
        r.Members(3, [&](std::string_view k) {
          if (k == "data") {
            r.StringMap(data, impl_->pairs, path.Member("data"), 3);
          } else {
            r.SkipValue(3);
          }
        });
      });
    });
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace cbp::kube
