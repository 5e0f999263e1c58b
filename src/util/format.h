// A printf-style formatter with the verbs the system's messages use:
//   %s  text unchanged (or a value's text form)
//   %d  integer in decimal
//   %q  text in double quotes with backslash escapes
//   %t  "true" or "false"
//   %v  a value's default text form
//   %%  a literal percent sign
// A verb without an argument prints "%!v(MISSING)"; surplus arguments are
// appended as "%!(EXTRA ...)"; a verb that does not fit its argument prints
// "%!d(string=...)" and the like, so a bad format never loses information.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace cbp {

// One argument of Sprintf, erased to the few shapes the verbs know.
struct FormatArg {
  enum class Kind { kText, kInt, kUint, kBool, kDouble, kList };
  Kind kind = Kind::kText;
  std::string text;  // kText (also the text form of other values)
  long long i = 0;
  unsigned long long u = 0;
  bool b = false;
  double d = 0;
  std::vector<std::string> list;  // kList, printed as "[a b c]"
};

// Writes `text` as a double-quoted literal with backslash escapes, the way
// %q prints it: \" \\ \a \b \f \n \r \t \v, \xNN for other control bytes and
// invalid UTF-8, \uNNNN / \UNNNNNNNN for unprintable code points.
std::string Quote(std::string_view text);
void AppendQuoted(std::string& out, std::string_view text);

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args);

namespace format_detail {

template <typename T>
concept HasFormatText = requires(const T& v) {
  { FormatText(v) } -> std::convertible_to<std::string>;
};

template <typename T>
FormatArg MakeArg(const T& v) {
  FormatArg a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = FormatArg::Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FormatArg::Kind::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FormatArg::Kind::kUint;
    a.u = v;
  } else if constexpr (std::is_enum_v<D> && HasFormatText<D>) {
    a.text = FormatText(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FormatArg::Kind::kDouble;
    a.d = v;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.text = std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<D, std::vector<std::string>>) {
    a.kind = FormatArg::Kind::kList;
    a.list = v;
  } else if constexpr (HasFormatText<D>) {
    a.text = FormatText(v);
  } else {
    static_assert(sizeof(D) == 0, "no text form for this argument type");
  }
  return a;
}

}  // namespace format_detail

// Formats `format` with `args` (see the verbs above).
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(format, {});
  } else {
    const FormatArg erased[] = {format_detail::MakeArg(args)...};
    return FormatArgs(format, erased);
  }
}

}  // namespace cbp
