#include "util/json_writer.h"

#include "util/quoted_literal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace cbp {

void AppendJsonString(std::string& out, std::string_view text) {
  AppendQuotedLiteral(out, text, QuoteStyle::kJson);
}

bool AppendJsonDouble(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  char buf[40];
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, value);
    if (std::strtod(buf, nullptr) == value) break;
  }
  out += buf;
  return true;
}

}  // namespace cbp
