/*
 * Turns selector text into a list of requirements sorted by key, and tests label sets against it.
 * Scan cuts the whole text into tokens first; Parser then walks them with one token of lookahead,
 * and NewRequirement validates the key and values of each requirement before it is kept. Matching
 * is separate from parsing: both forms of labels are reduced to a pointer to the key's value, null
 * when the key is absent, and MatchesValue decides from that. It finds values by binary search, so
 * it relies on the sorted values the parser produces.
 */
#include "kube/label_selector.h"

#include <algorithm>
#include <charconv>
#include <expected>
#include <map>
#include <set>

#include "kube/label_validation.h"
#include "util/format.h"

namespace cbp::kube {
namespace {

using Operator = LabelSelector::Operator;
using Requirement = LabelSelector::Requirement;

enum class Token {
  kEndOfString,
  kClosedPar,
  kComma,
  kDoesNotExist,
  kDoubleEquals,
  kEquals,
  kGreaterThan,
  kIdentifier,
  kIn,
  kLessThan,
  kNotEquals,
  kNotIn,
  kOpenPar,
};

// A token with its source text, which becomes a key or value or is quoted in errors. The end
// token's text is empty, so errors there read found ''.
struct ScannedItem {
  Token tok;
  std::string literal;
};

bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Each character here needs its own entry in kSymbols. Scan ignores the result of the
// one-character lookup, so a missing entry would leave the token at its zero value, kEndOfString,
// and cut the selector short.
bool IsSpecialSymbol(char c) {
  return c == '=' || c == '!' || c == '(' || c == ')' || c == ',' || c == '>' || c == '<';
}

// The token of a run of special symbols, if it is one.
bool SymbolToken(std::string_view s, Token& tok) {
  static const std::map<std::string_view, Token> kSymbols = {
      {")", Token::kClosedPar},     {",", Token::kComma},      {"!", Token::kDoesNotExist},
      {"==", Token::kDoubleEquals}, {"=", Token::kEquals},     {">", Token::kGreaterThan},
      {"<", Token::kLessThan},      {"!=", Token::kNotEquals}, {"(", Token::kOpenPar},
  };
  auto it = kSymbols.find(s);
  if (it == kSymbols.end()) return false;
  tok = it->second;
  return true;
}

// Splits the selector text into tokens. Every special symbol alone is a
// token, so scanning cannot fail; the longest known symbol run wins.
std::vector<ScannedItem> Scan(std::string_view s) {
  std::vector<ScannedItem> items;
  std::size_t pos = 0;
  while (true) {
    while (pos < s.size() && IsWhitespace(s[pos])) ++pos;
    if (pos == s.size()) {
      items.push_back({Token::kEndOfString, ""});
      return items;
    }
    if (IsSpecialSymbol(s[pos])) {
      Token tok{};
      std::size_t len = 1;
      SymbolToken(s.substr(pos, 1), tok);
      // Grows the run one character at a time while it is still a known symbol. This works because
      // the first character of "==" and "!=" is a symbol too; a longer symbol would need each of
      // its prefixes in the table. "!==" gives "!=" and leaves "=" for the next round.
      while (pos + len < s.size() && IsSpecialSymbol(s[pos + len])) {
        Token longer{};
        if (!SymbolToken(s.substr(pos, len + 1), longer)) break;
        tok = longer;
        ++len;
      }
      items.push_back({tok, std::string(s.substr(pos, len))});
      pos += len;
      continue;
    }
    // The character at pos is neither whitespace nor special, so the word is never empty and the
    // loop advances. Characters such as '/' stay in the word and are judged later by key or value
    // validation.
    const std::size_t start = pos;
    while (pos < s.size() && !IsWhitespace(s[pos]) && !IsSpecialSymbol(s[pos])) ++pos;
    std::string word(s.substr(start, pos - start));
    Token tok = Token::kIdentifier;
    // Keywords match in this exact case only, so "IN" stays an identifier.
    if (word == "in") tok = Token::kIn;
    if (word == "notin") tok = Token::kNotIn;
    items.push_back({tok, std::move(word)});
  }
}

// Where a token is read: among values the keywords are plain identifiers.
enum class Context { kKeyAndOperator, kValues };

std::string JoinErrors(const std::vector<std::string>& errs, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < errs.size(); ++i) {
    if (i) out.append(sep);
    out += errs[i];
  }
  return out;
}

// The text of one invalid field: `path: Invalid value: "value": detail`.
std::string InvalidValue(std::string_view path, std::string_view value, std::string_view detail) {
  return Sprintf("%s: Invalid value: %q: %s", path, value, detail);
}

// Several problems read "[a, b]", one reads as itself; repeats are dropped.
std::string Aggregate(const std::vector<std::string>& errs) {
  std::vector<std::string> unique;
  for (const auto& e : errs) {
    if (std::find(unique.begin(), unique.end(), e) == unique.end()) unique.push_back(e);
  }
  if (unique.size() == 1) return unique[0];
  return "[" + JoinErrors(unique, ", ") + "]";
}

std::expected<void, std::string> ValidateKey(std::string_view key, std::string_view path) {
  const auto errs = QualifiedNameErrors(key);
  if (errs.empty()) return {};
  return std::unexpected(InvalidValue(path, key, JoinErrors(errs, "; ")));
}

// Accepts only a complete decimal integer that fits in a long long. std::from_chars takes a
// leading '-' but not '+', hence the strip. Trailing text as in "12a" fails the pointer test, and
// overflow sets the error code.
bool ParseInt64(std::string_view s, long long& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Checks a requirement as a whole, reporting every problem at once.
std::expected<Requirement, std::string> NewRequirement(std::string key, Operator op,
                                                       std::vector<std::string> values) {
  std::vector<std::string> errs;
  if (auto k = ValidateKey(key, "key"); !k) errs.push_back(k.error());
  switch (op) {
    case Operator::kIn:
    case Operator::kNotIn:
      if (values.empty()) {
        errs.push_back(
            InvalidValue("values", "[]", "for 'in', 'notin' operators, values set can't be empty"));
      }
      break;
    case Operator::kEquals:
    case Operator::kDoubleEquals:
    case Operator::kNotEquals:
      if (values.size() != 1) {
        errs.push_back(
            "values: Invalid value: exact-match compatibility requires one single value");
      }
      break;
    case Operator::kExists:
    case Operator::kDoesNotExist:
      break;
    case Operator::kGreaterThan:
    case Operator::kLessThan:
      // Only success matters here; n is dropped and matching parses the text again. `a>` arrives
      // with the single value "" and fails, while `a=` with that same value is accepted.
      for (std::size_t i = 0; i < values.size(); ++i) {
        long long n;
        if (!ParseInt64(values[i], n)) {
          errs.push_back(InvalidValue(Sprintf("values[%d]", i), values[i],
                                      "for 'Gt', 'Lt' operators, the value must be an integer"));
        }
      }
      break;
  }
  // Runs for every operator, so a number must also be a valid label value: `a>-5` passes the
  // integer test but is refused here because of its leading '-'.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto verrs = LabelValueErrors(values[i]);
    if (!verrs.empty()) {
      errs.push_back(
          InvalidValue(Sprintf("values[%d][%s]", i, key), values[i], JoinErrors(verrs, "; ")));
    }
  }
  if (!errs.empty()) return std::unexpected(Aggregate(errs));
  return Requirement{std::move(key), op, std::move(values)};
}

// Serves one text once, as pos_ only moves forward. Syntax errors stop at the first bad token;
// only NewRequirement gathers several problems.
class Parser {
 public:
  explicit Parser(std::string_view text) : items_(Scan(text)) {}

  // Each comma must be followed by an identifier or '!', checked before the next round. The
  // end-of-string case is therefore reached only in the first round, for a blank text, while `a,`
  // and `a,,b` fail.
  std::expected<std::vector<Requirement>, std::string> Parse() {
    std::vector<Requirement> requirements;
    while (true) {
      const auto& [tok, lit] = Lookahead(Context::kValues);
      switch (tok) {
        case Token::kIdentifier:
        case Token::kDoesNotExist: {
          auto r = ParseRequirement();
          if (!r) return std::unexpected("unable to parse requirement: " + r.error());
          requirements.push_back(std::move(*r));
          // ParseRequirement stops right after its own tokens, so leftovers surface here: `a=b c`
          // fails on 'c' and `!a=b` on '='.
          const auto [t, l] = Consume(Context::kValues);
          if (t == Token::kEndOfString) return requirements;
          if (t != Token::kComma) {
            return std::unexpected(Sprintf("found '%s', expected: ',' or 'end of string'", l));
          }
          const auto [t2, l2] = Lookahead(Context::kValues);
          if (t2 != Token::kIdentifier && t2 != Token::kDoesNotExist) {
            return std::unexpected(Sprintf("found '%s', expected: identifier after ','", l2));
          }
          break;
        }
        case Token::kEndOfString:
          return requirements;
        default:
          return std::unexpected(
              Sprintf("found '%s', expected: !, identifier, or 'end of string'", lit));
      }
    }
  }

 private:
  // The keywords act as operators only where one is expected, so `in in (in)` parses as key "in",
  // operator in, value "in".
  std::pair<Token, std::string> Lookahead(Context ctx) const {
    const auto& item = items_[pos_];
    Token tok = item.tok;
    if (ctx == Context::kValues && (tok == Token::kIn || tok == Token::kNotIn)) {
      tok = Token::kIdentifier;
    }
    return {tok, item.literal};
  }

  // Scan always appends an end token, so items_ is never empty. Holding pos_ at the last item lets
  // Lookahead index without a bounds check.
  std::pair<Token, std::string> Consume(Context ctx) {
    auto r = Lookahead(ctx);
    if (pos_ + 1 < items_.size()) ++pos_;  // the end token repeats forever
    return r;
  }

  std::expected<Requirement, std::string> ParseRequirement() {
    Operator op = Operator::kEquals;
    bool notExists = false;
    auto [tok, key] = Consume(Context::kValues);
    if (tok == Token::kDoesNotExist) {
      notExists = true;
      std::tie(tok, key) = Consume(Context::kValues);
    }
    if (tok != Token::kIdentifier) {
      return std::unexpected(Sprintf("found '%s', expected: identifier", key));
    }
    // Checked before the operator is read, so a bad key is reported ahead of a bad operator or
    // value.
    if (auto k = ValidateKey(key, "key"); !k) return std::unexpected(k.error());
    const auto next = Lookahead(Context::kValues).first;
    if (notExists) return NewRequirement(key, Operator::kDoesNotExist, {});
    if (next == Token::kEndOfString || next == Token::kComma) {
      return NewRequirement(key, Operator::kExists, {});
    }
    const auto [opTok, opLit] = Consume(Context::kKeyAndOperator);
    std::expected<std::vector<std::string>, std::string> values;
    switch (opTok) {
      case Token::kIn:
        op = Operator::kIn;
        values = ParseValues();
        break;
      case Token::kNotIn:
        op = Operator::kNotIn;
        values = ParseValues();
        break;
      case Token::kEquals:
        op = Operator::kEquals;
        values = ParseExactValue();
        break;
      case Token::kDoubleEquals:
        op = Operator::kDoubleEquals;
        values = ParseExactValue();
        break;
      case Token::kNotEquals:
        op = Operator::kNotEquals;
        values = ParseExactValue();
        break;
      case Token::kGreaterThan:
        op = Operator::kGreaterThan;
        values = ParseExactValue();
        break;
      case Token::kLessThan:
        op = Operator::kLessThan;
        values = ParseExactValue();
        break;
      default:
        return std::unexpected(
            Sprintf("found '%s', expected: in, notin, =, ==, !=, gt, lt", opLit));
    }
    if (!values) return std::unexpected(values.error());
    return NewRequirement(key, op, std::move(*values));
  }

  // "(" values ")"; an empty entry (as in "()" or "(a,)") is the empty value.
  std::expected<std::vector<std::string>, std::string> ParseValues() {
    const auto [tok, lit] = Consume(Context::kValues);
    if (tok != Token::kOpenPar) return std::unexpected(Sprintf("found '%s' expected: '('", lit));
    const auto [next, nextLit] = Lookahead(Context::kValues);
    // The set sorts the values and drops repeats, as Contains and the Requirement type need:
    // `(b,a,b)` becomes a, b.
    std::set<std::string> values;
    switch (next) {
      case Token::kIdentifier:
      case Token::kComma: {
        auto list = ParseIdentifiersList(values);
        if (!list) return std::unexpected(list.error());
        Consume(Context::kValues);  // the ")" that ended the list
        break;
      }
      case Token::kClosedPar:
        Consume(Context::kValues);
        values.insert("");
        break;
      default:
        return std::unexpected(Sprintf("found '%s', expected: ',', ')' or identifier", nextLit));
    }
    return std::vector<std::string>(values.begin(), values.end());
  }

  // Fills `values` and stops in front of the closing ")", which the caller consumes. Empty entries
  // are detected at the commas: in `(a,,b)` the first comma sees the second, consumes it and adds
  // "", and the next round reads b.
  std::expected<void, std::string> ParseIdentifiersList(std::set<std::string>& values) {
    while (true) {
      const auto [tok, lit] = Consume(Context::kValues);
      switch (tok) {
        case Token::kIdentifier: {
          values.insert(lit);
          const auto [t2, l2] = Lookahead(Context::kValues);
          if (t2 == Token::kComma) continue;
          if (t2 == Token::kClosedPar) return {};
          return std::unexpected(Sprintf("found '%s', expected: ',' or ')'", l2));
        }
        case Token::kComma: {
          // The set is still empty only when the list opens with a comma, since an earlier entry
          // would have added a value.
          if (values.empty()) values.insert("");  // "(,"
          const auto t2 = Lookahead(Context::kValues).first;
          if (t2 == Token::kClosedPar) {
            values.insert("");  // ",)"
            return {};
          }
          if (t2 == Token::kComma) {
            Consume(Context::kValues);
            values.insert("");  // ",,"
          }
          break;
        }
        default:
          return std::unexpected(Sprintf("found '%s', expected: ',', or identifier", lit));
      }
    }
  }

  // The one value after =, ==, !=, > or <; nothing before "," or the end is "".
  std::expected<std::vector<std::string>, std::string> ParseExactValue() {
    // The comma is only peeked at and left for Parse, so `a=,b` gives a with the value "" and then
    // b as an exists condition.
    const auto next = Lookahead(Context::kValues).first;
    if (next == Token::kEndOfString || next == Token::kComma) return std::vector<std::string>{""};
    const auto [tok, lit] = Consume(Context::kValues);
    if (tok == Token::kIdentifier) return std::vector<std::string>{lit};
    return std::unexpected(Sprintf("found '%s', expected: identifier", lit));
  }

  std::vector<ScannedItem> items_;
  std::size_t pos_ = 0;
};

// `values` must be sorted; otherwise the binary search can miss a value that is present.
bool Contains(const std::vector<std::string>& values, std::string_view v) {
  return std::binary_search(values.begin(), values.end(), v);
}

// Whether the value of a requirement's key (nullptr when the labels lack
// the key) satisfies the requirement.
bool MatchesValue(const LabelSelector::Requirement& r, const std::string_view* value) {
  using Operator = LabelSelector::Operator;
  switch (r.Op) {
    case Operator::kIn:
    case Operator::kEquals:
    case Operator::kDoubleEquals:
      return value != nullptr && Contains(r.Values, *value);
    // A missing key satisfies the negative operators: `env!=prod` also selects objects without an
    // env label.
    case Operator::kNotIn:
    case Operator::kNotEquals:
      return value == nullptr || !Contains(r.Values, *value);
    case Operator::kExists:
      return value != nullptr;
    case Operator::kDoesNotExist:
      return value == nullptr;
    case Operator::kGreaterThan:
    case Operator::kLessThan: {
      // Compares as numbers, not text, so a label of 10 satisfies `>9`. A missing or non-integer
      // label is simply no match, for > and < alike.
      if (value == nullptr || r.Values.size() != 1) return false;
      long long have, want;
      if (!ParseInt64(*value, have) || !ParseInt64(r.Values[0], want)) return false;
      return r.Op == Operator::kGreaterThan ? have > want : have < want;
    }
  }
  return false;
}

}  // namespace

// Null means the key is absent, which differs from a present but empty value: the latter satisfies
// both `k` and `k=`. The labels must be sorted, as FindValue uses a binary search.
bool LabelSelector::Requirement::Matches(const StringPairs& labels) const {
  const std::string* value = FindValue(labels, Key);
  if (value == nullptr) return MatchesValue(*this, nullptr);
  const std::string_view view = *value;
  return MatchesValue(*this, &view);
}

bool LabelSelector::Requirement::matchesViews(LabelViews labels) const {
  return MatchesValue(*this, FindValue(labels, Key));
}

// Writes the parser's own syntax, with values in their stored order: `a in (b,a)` comes out as `a
// in (a,b)`. A single empty value prints as `a in ()`, which parses back to the same value.
std::string LabelSelector::Requirement::String() const {
  std::string out;
  if (Op == Operator::kDoesNotExist) out += '!';
  out += Key;
  switch (Op) {
    case Operator::kEquals:
      out += "=";
      break;
    case Operator::kDoubleEquals:
      out += "==";
      break;
    case Operator::kNotEquals:
      out += "!=";
      break;
    case Operator::kIn:
      out += " in ";
      break;
    case Operator::kNotIn:
      out += " notin ";
      break;
    case Operator::kGreaterThan:
      out += ">";
      break;
    case Operator::kLessThan:
      out += "<";
      break;
    case Operator::kExists:
    case Operator::kDoesNotExist:
      return out;
  }
  const bool set = Op == Operator::kIn || Op == Operator::kNotIn;
  if (set) out += '(';
  out += JoinErrors(Values, ",");
  if (set) out += ')';
  return out;
}

// Tokens hold copies of their text, so the selector does not depend on `text` after this returns.
Result<LabelSelector> LabelSelector::Parse(std::string_view text) {
  Parser parser(text);
  auto requirements = parser.Parse();
  if (!requirements) return Fail(Error::New(requirements.error()));
  LabelSelector selector;
  selector.requirements_ = std::move(*requirements);
  // A stable sort keeps requirements on the same key in text order: `b=1,a,b!=2` becomes
  // `a,b=1,b!=2`.
  std::stable_sort(selector.requirements_.begin(), selector.requirements_.end(),
                   [](const Requirement& a, const Requirement& b) { return a.Key < b.Key; });
  return selector;
}

// Every requirement must hold, and the first failure ends the check. With no requirements the loop
// does nothing and the result is true.
bool LabelSelector::Matches(const StringPairs& labels) const {
  for (const auto& r : requirements_) {
    if (!r.Matches(labels)) return false;
  }
  return true;
}

// Calls the Matches template because the requirement's matchesViews is private to it.
bool LabelSelector::matchesViews(LabelViews labels) const {
  for (const auto& r : requirements_) {
    if (!r.Matches(labels)) return false;
  }
  return true;
}

std::string LabelSelector::String() const {
  std::string out;
  for (std::size_t i = 0; i < requirements_.size(); ++i) {
    if (i) out += ',';
    out += requirements_[i].String();
  }
  return out;
}

}  // namespace cbp::kube
