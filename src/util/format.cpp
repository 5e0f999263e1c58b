#include "util/format.h"

#include "util/quoted_literal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace cbp {
namespace {

void AppendInt(std::string& out, long long v) { out += std::to_string(v); }

void AppendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  // Shortest text that reads back as the same value.
  for (int prec = 1; prec <= 17; ++prec) {
    char tryBuf[64];
    std::snprintf(tryBuf, sizeof tryBuf, "%.*g", prec, d);
    if (std::strtod(tryBuf, nullptr) == d) {
      out += tryBuf;
      return;
    }
  }
  out += buf;
}

// The default text form of an argument (%v, and %s of non-texts).
void AppendValue(std::string& out, const FormatArg& a) {
  switch (a.kind) {
    case FormatArg::Kind::kText:
      out += a.text;
      break;
    case FormatArg::Kind::kInt:
      AppendInt(out, a.i);
      break;
    case FormatArg::Kind::kUint:
      out += std::to_string(a.u);
      break;
    case FormatArg::Kind::kBool:
      out += a.b ? "true" : "false";
      break;
    case FormatArg::Kind::kDouble:
      AppendDouble(out, a.d);
      break;
    case FormatArg::Kind::kList:
      out += '[';
      for (std::size_t k = 0; k < a.list.size(); ++k) {
        if (k) out += ' ';
        out += a.list[k];
      }
      out += ']';
      break;
  }
}

const char* KindName(const FormatArg& a) {
  switch (a.kind) {
    case FormatArg::Kind::kText:
      return "string";
    case FormatArg::Kind::kInt:
      return "int";
    case FormatArg::Kind::kUint:
      return "uint";
    case FormatArg::Kind::kBool:
      return "bool";
    case FormatArg::Kind::kDouble:
      return "float64";
    case FormatArg::Kind::kList:
      return "[]string";
  }
  return "?";
}

void AppendBadVerb(std::string& out, char verb, const FormatArg& a) {
  out += "%!";
  out += verb;
  out += '(';
  out += KindName(a);
  out += '=';
  AppendValue(out, a);
  out += ')';
}

void AppendVerb(std::string& out, char verb, const FormatArg& a) {
  using K = FormatArg::Kind;
  switch (verb) {
    case 'v':
      AppendValue(out, a);
      return;
    case 's':
      if (a.kind == K::kText || a.kind == K::kList) {
        AppendValue(out, a);
      } else {
        AppendBadVerb(out, verb, a);
      }
      return;
    case 'd':
      if (a.kind == K::kInt) {
        AppendInt(out, a.i);
      } else if (a.kind == K::kUint) {
        out += std::to_string(a.u);
      } else {
        AppendBadVerb(out, verb, a);
      }
      return;
    case 't':
      if (a.kind == K::kBool) {
        out += a.b ? "true" : "false";
      } else {
        AppendBadVerb(out, verb, a);
      }
      return;
    case 'q':
      if (a.kind == K::kText) {
        AppendQuoted(out, a.text);
      } else if (a.kind == K::kList) {
        out += '[';
        for (std::size_t k = 0; k < a.list.size(); ++k) {
          if (k) out += ' ';
          AppendQuoted(out, a.list[k]);
        }
        out += ']';
      } else {
        AppendBadVerb(out, verb, a);
      }
      return;
    default:
      AppendBadVerb(out, verb, a);
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  AppendQuotedLiteral(out, text, QuoteStyle::kMessage);
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t k = 0; k < format.size(); ++k) {
    const char c = format[k];
    if (c != '%') {
      out += c;
      continue;
    }
    if (k + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[++k];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    AppendVerb(out, verb, args[next++]);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += KindName(args[k]);
      out += '=';
      AppendValue(out, args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace cbp
