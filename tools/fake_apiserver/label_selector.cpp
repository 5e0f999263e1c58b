/*
 * Turns the text of a label selector into a list of requirements and tests label sets against it.
 * A lexer hands out tokens on demand; the parser asks for them in key or value mode, checks keys
 * and values as it goes, and reduces the operators to a few set, existence and integer tests.
 * Parsing sorts the values of the set tests, and matching binary-searches both those values and
 * the caller's labels, so both have to be in order. The first error ends parsing, and no partial
 * selector is returned.
 */
#include "fake_apiserver/label_selector.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

namespace cbp::fake {
namespace {

enum class Tok {
  kEnd, kIdentifier, kOpenPar, kClosedPar, kComma, kNot, kEquals, kDoubleEquals,
  kNotEquals, kIn, kNotIn, kGreater, kLess,
};

struct Token {
  Tok kind;
  std::string text;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsSymbol(char c) {
  return c == '=' || c == '!' || c == '(' || c == ')' || c == ',' || c == '>' || c == '<';
}
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Splits the selector text into tokens. In value position the words "in"
// and "notin" are plain identifiers, so the parser asks for a mode.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // Skips white space, then takes one symbol, or a run of characters that are neither space nor
  // symbol. So "a!=b" gives a, != and b, while the '/' of a prefixed key stays inside its word. At
  // the end of the text it returns kEnd without moving, so asking again is harmless.
  Token Next(bool valueMode) {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
    if (pos_ >= s_.size()) return {Tok::kEnd, ""};
    const char c = s_[pos_];
    if (IsSymbol(c)) {
      // Two-character operators are tried first, or "==" would come out as two '=' tokens. substr
      // stops at the end of the text, so a symbol in last place compares as one character.
      const std::string_view two = s_.substr(pos_, 2);
      if (two == "!=") return pos_ += 2, Token{Tok::kNotEquals, "!="};
      if (two == "==") return pos_ += 2, Token{Tok::kDoubleEquals, "=="};
      ++pos_;
      switch (c) {
        case '=': return {Tok::kEquals, "="};
        case '!': return {Tok::kNot, "!"};
        case '(': return {Tok::kOpenPar, "("};
        case ')': return {Tok::kClosedPar, ")"};
        case ',': return {Tok::kComma, ","};
        case '>': return {Tok::kGreater, ">"};
        default: return {Tok::kLess, "<"};
      }
    }
    const std::size_t start = pos_;
    while (pos_ < s_.size() && !IsSpace(s_[pos_]) && !IsSymbol(s_[pos_])) ++pos_;
    std::string word(s_.substr(start, pos_ - start));
    // In "x=in" the word after '=' is read in value mode and so stays an identifier instead of
    // becoming an operator.
    if (!valueMode && word == "in") return {Tok::kIn, word};
    if (!valueMode && word == "notin") return {Tok::kNotIn, word};
    return {Tok::kIdentifier, std::move(word)};
  }

  // Runs Next and puts the position back. The mode used here does not bind the next call, which
  // may read the same word in the other mode.
  Token Peek(bool valueMode) {
    const std::size_t saved = pos_;
    Token t = Next(valueMode);
    pos_ = saved;
    return t;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// The end token has empty text, so error messages need a wording of their own for it.
std::string Shown(const Token& t) { return t.kind == Tok::kEnd ? "end of string" : t.text; }

// name part of a qualified name, and a non-empty label value: at most 63
// characters of [A-Za-z0-9-_.], starting and ending alphanumeric.
bool ValidNamePart(std::string_view s) {
  // The empty test has to come first, since front() and back() need at least one character.
  if (s.empty() || s.size() > 63 || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

// A DNS subdomain: lowercase alphanumerics, '-' and '.', at most 253.
bool ValidPrefix(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  // The bound is <= so that a trailing dot is caught: for "a." the second round starts at 2, the
  // size, finds an empty label and fails. For "a.b" start goes 0, 2, 4 and the loop ends.
  while (start <= s.size()) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) dot = s.size();
    std::string_view label = s.substr(start, dot - start);
    if (label.empty() || label.size() > 63) return false;
    auto lowerAlnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lowerAlnum(label.front()) || !lowerAlnum(label.back())) return false;
    for (char c : label) {
      if (!lowerAlnum(c) && c != '-') return false;
    }
    start = dot + 1;
  }
  return true;
}

Status ValidateKey(const std::string& key) {
  if (!IsQualifiedName(key)) {
    return Fail(Errorf(
        "unable to parse requirement: key: Invalid value: %q: must be a qualified name: an "
        "optional DNS subdomain prefix and '/', then at most 63 characters of alphanumerics, "
        "'-', '_' or '.', starting and ending with an alphanumeric character",
        key));
  }
  return {};
}

Status ValidateValue(const std::string& value) {
  if (!IsLabelValue(value)) {
    return Fail(Errorf(
        "unable to parse requirement: values: Invalid value: %q: a label value must be empty "
        "or at most 63 characters of alphanumerics, '-', '_' or '.', starting and ending with "
        "an alphanumeric character",
        value));
  }
  return {};
}

}  // namespace

// Splits at the first slash, so "a/b/c" fails because the name part "b/c" holds a '/'. "/x" and
// "x/" fail too, as neither part may be empty once there is a slash.
bool IsQualifiedName(std::string_view key) {
  const std::size_t slash = key.find('/');
  return slash == std::string_view::npos
             ? ValidNamePart(key)
             : ValidPrefix(key.substr(0, slash)) && ValidNamePart(key.substr(slash + 1));
}

bool IsLabelValue(std::string_view value) { return value.empty() || ValidNamePart(value); }

// Stays outside the unnamed namespace because LabelSelector names it as a friend; inside, it would
// be a different class without access to requirements_.
class SelectorParser {
 public:
  // The lexer keeps only a view, so the text must outlive the parser. The tokens copy their words,
  // so the finished selector does not depend on it.
  explicit SelectorParser(std::string_view text) : lex_(text) {}

  // Peeks to see that a requirement can start here, lets ParseRequirement consume it, then takes
  // the comma or the end itself. Empty or blank text gives a selector without requirements.
  Result<LabelSelector> Parse() {
    LabelSelector sel;
    while (true) {
      Token t = lex_.Peek(false);
      if (t.kind == Tok::kEnd) return sel;
      if (t.kind != Tok::kIdentifier && t.kind != Tok::kNot) {
        return Fail(Errorf("found '%s', expected: !, identifier, or 'end of string'", Shown(t)));
      }
      auto req = ParseRequirement();
      if (!req) return Fail(req.error());
      sel.requirements_.push_back(std::move(*req));
      t = lex_.Next(false);
      if (t.kind == Tok::kEnd) return sel;
      if (t.kind != Tok::kComma) {
        return Fail(Errorf("found '%s', expected: ',' or 'end of string'", Shown(t)));
      }
      // Without this look past the comma, the loop would take the end after "a," for a normal
      // finish. "a,,b" is refused here as well.
      Token after = lex_.Peek(false);
      if (after.kind != Tok::kIdentifier && after.kind != Tok::kNot) {
        return Fail(Errorf("found '%s', expected: identifier after ','", Shown(after)));
      }
    }
  }

 private:
  using Req = LabelSelector::Requirement;
  using Op = LabelSelector::Op;

  // Reads one requirement and leaves the comma or end after it for Parse. The operators collapse:
  // =, == and "in" become kIn, != and "notin" become kNotIn, so "a!=b" is stored just like "a
  // notin (b)".
  Result<Req> ParseRequirement() {
    Req req;
    bool negated = false;
    Token t = lex_.Next(false);
    if (t.kind == Tok::kNot) {
      negated = true;
      t = lex_.Next(false);
    }
    if (t.kind != Tok::kIdentifier) {
      return Fail(Errorf("found '%s', expected: identifier", Shown(t)));
    }
    req.key = std::move(t.text);
    if (auto ok = ValidateKey(req.key); !ok) return Fail(ok.error());

    const Token next = lex_.Peek(false);
    if (next.kind == Tok::kEnd || next.kind == Tok::kComma) {
      req.op = negated ? Op::kNotExists : Op::kExists;
      return req;
    }
    // A leading '!' only negates existence, so "!a=b" is an error.
    if (negated) {
      return Fail(Errorf("found '%s', expected: ',' or 'end of string'", Shown(next)));
    }
    const Token op = lex_.Next(false);
    switch (op.kind) {
      case Tok::kIn:
      case Tok::kNotIn: {
        req.op = op.kind == Tok::kIn ? Op::kIn : Op::kNotIn;
        auto values = ParseValueSet();
        if (!values) return Fail(values.error());
        req.values = std::move(*values);
        break;
      }
      case Tok::kEquals:
      case Tok::kDoubleEquals:
      case Tok::kNotEquals: {
        req.op = op.kind == Tok::kNotEquals ? Op::kNotIn : Op::kIn;
        auto value = ParseExactValue();
        if (!value) return Fail(value.error());
        req.values = {std::move(*value)};
        break;
      }
      case Tok::kGreater:
      case Tok::kLess: {
        req.op = op.kind == Tok::kGreater ? Op::kGreater : Op::kLess;
        auto value = ParseExactValue();
        if (!value) return Fail(value.error());
        auto bound = ParseInteger(*value);
        if (!bound) {
          return Fail(Errorf(
              "unable to parse requirement: values[0]: Invalid value: %q: for 'Gt', 'Lt' "
              "operators, the value must be an integer",
              *value));
        }
        req.bound = *bound;
        // Returns ahead of the label-value check and the sort: values stays empty and only bound
        // counts. That is why "a>-5" parses although "-5" is no valid label value.
        return req;
      }
      default:
        return Fail(Errorf(
            "found '%s', expected: in, notin, =, ==, !=, gt, lt", Shown(op)));
    }
    for (const std::string& v : req.values) {
      if (auto ok = ValidateValue(v); !ok) return Fail(ok.error());
    }
    // Matches runs a binary search over these values, so the order is required. unique only drops
    // neighbours and therefore needs the sort before it.
    std::sort(req.values.begin(), req.values.end());
    req.values.erase(std::unique(req.values.begin(), req.values.end()), req.values.end());
    return req;
  }

  // The single value after =, ==, !=, > or <; empty when the requirement
  // ends right after the operator.
  Result<std::string> ParseExactValue() {
    const Token peek = lex_.Peek(true);
    if (peek.kind == Tok::kEnd || peek.kind == Tok::kComma) return std::string();
    Token t = lex_.Next(true);
    if (t.kind != Tok::kIdentifier) {
      return Fail(Errorf("found '%s', expected: identifier", Shown(t)));
    }
    return std::move(t.text);
  }

  // "(a, b, ...)"; empty entries stand for the empty value, so "()" is {""}.
  Result<std::vector<std::string>> ParseValueSet() {
    Token open = lex_.Next(false);
    if (open.kind != Tok::kOpenPar) {
      return Fail(Errorf("found '%s', expected: '('", Shown(open)));
    }
    std::vector<std::string> values;
    bool expectValue = true;  // at the start or right after a comma
    // With "(a,,b)" the second comma arrives while a value is still expected and adds an empty
    // one, giving a, "" and b. "(a,)" gets its empty value at the closing parenthesis. An unclosed
    // list reaches kEnd and fails.
    while (true) {
      Token t = lex_.Next(true);
      switch (t.kind) {
        case Tok::kIdentifier:
          if (!expectValue) {
            return Fail(Errorf("found '%s', expected: ',' or ')'", Shown(t)));
          }
          values.push_back(std::move(t.text));
          expectValue = false;
          break;
        case Tok::kComma:
          if (expectValue) values.emplace_back();
          expectValue = true;
          break;
        case Tok::kClosedPar:
          if (expectValue) values.emplace_back();
          return values;
        default:
          return Fail(Errorf("found '%s', expected: ',', ')' or identifier", Shown(t)));
      }
    }
  }

  // Accepts a decimal number with an optional sign that fills the whole string. Something like
  // "12a" stops short of the end, and a number too large for long long sets errno; both give
  // nullopt.
  static std::optional<long long> ParseInteger(const std::string& s) {
    if (s.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || end != s.c_str() + s.size()) return std::nullopt;
    return v;
  }

  Lexer lex_;
};

Result<LabelSelector> LabelSelector::Parse(std::string_view text) {
  return SelectorParser(text).Parse();
}

// Stops at the first requirement that fails; without requirements the answer is true. The labels
// must be sorted by key, or lower_bound may miss a key that is there.
bool LabelSelector::Matches(std::span<const std::pair<std::string, std::string>> labels) const {
  for (const Requirement& r : requirements_) {
    auto it = std::lower_bound(labels.begin(), labels.end(), r.key,
                               [](const auto& l, const std::string& k) { return l.first < k; });
    const bool present = it != labels.end() && it->first == r.key;
    bool ok = false;
    switch (r.op) {
      case Op::kExists: ok = present; break;
      case Op::kNotExists: ok = !present; break;
      case Op::kIn:
        ok = present && std::binary_search(r.values.begin(), r.values.end(), it->second);
        break;
      case Op::kNotIn:
        ok = !present || !std::binary_search(r.values.begin(), r.values.end(), it->second);
        break;
      case Op::kGreater:
      case Op::kLess: {
        // Leaving the switch here keeps ok false, so an absent key satisfies neither > nor <,
        // unlike kNotIn.
        if (!present) break;
        errno = 0;
        char* end = nullptr;
        const long long v = std::strtoll(it->second.c_str(), &end, 10);
        // A label value that is not a whole integer, or does not fit, fails both comparisons.
        if (it->second.empty() || errno != 0 || *end != '\0') break;
        ok = r.op == Op::kGreater ? v > r.bound : v < r.bound;
        break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace cbp::fake
