/*
 * Turns log calls into single-line JSON objects and writes them to a file descriptor. Log has
 * FormatTransportLine build the whole line first and takes the lock only for writing. Loggers made
 * with Named share the descriptor and the lock of the logger they came from, so their lines do not
 * mix.
 */
#include "plugin/framework/transport/transport_logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>

#include "util/json_writer.h"

namespace cbp {
namespace {

// The JSON form of one field value. A number without a JSON form (NaN,
// infinities) is written as its text so that the line is never lost.
std::string FieldJson(const FieldValue& value) {
  std::string out;
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) const { AppendJsonString(out, s); }
    void operator()(long long v) const { out += std::to_string(v); }
    void operator()(double v) const {
      if (!AppendJsonDouble(out, v)) AppendJsonString(out, Sprintf("%v", v));
    }
    // The separate bool overload keeps true from being written as the number 1.
    void operator()(bool v) const { out += v ? "true" : "false"; }
    void operator()(const Error& e) const { AppendJsonString(out, e.Text()); }
  };
  std::visit(Visitor{out}, value);
  return out;
}

std::string JsonString(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

}  // namespace

std::string_view TransportLevelWord(TransportLevel level) {
  switch (level) {
    case TransportLevel::kTrace: return "trace";
    case TransportLevel::kDebug: return "debug";
    case TransportLevel::kInfo: return "info";
    case TransportLevel::kWarn: return "warn";
    case TransportLevel::kError: return "error";
  }
  // Reached only for a value outside the enumerators.
  return "error";
}

std::string FormatLocalTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto sinceEpoch = duration_cast<microseconds>(t.time_since_epoch());
  auto secs = duration_cast<seconds>(sinceEpoch);
  auto micros = sinceEpoch - secs;
  // The casts truncate towards zero, so the fraction can be negative. For -1.5 s, secs is -1 and
  // micros -500000; the step makes them -2 and 500000.
  if (micros.count() < 0) {  // times before 1970 round towards the past
    secs -= seconds(1);
    micros += seconds(1);
  }
  const std::time_t whole = static_cast<std::time_t>(secs.count());
  std::tm local{};
  ::localtime_r(&whole, &local);
  char head[64];
  std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long long>(micros.count()));
  std::string out = head;
  // Seconds east of UTC, with daylight saving included for this moment.
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // The sign is written first so that the division works on a positive number: -12600 gives "-",
  // then 12600 / 3600 = 3 and 210 % 60 = 30, hence "-03:30".
  out += offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%02ld:%02ld", offset / 3600, (offset / 60) % 60);
  return out + zone;
}

std::string FormatTransportLine(TransportLevel level, std::string_view message,
                                std::string_view module, const Fields& fields,
                                std::chrono::system_clock::time_point t) {
  std::map<std::string, std::string> members;  // key -> JSON value, sorted by key
  // A later field replaces an earlier one of the same name. The "@" keys are assigned after this
  // loop so that they win.
  for (const auto& [name, value] : fields) members[name] = FieldJson(value);
  members["@level"] = JsonString(TransportLevelWord(level));
  members["@message"] = JsonString(message);
  members["@timestamp"] = JsonString(FormatLocalTimestamp(t));
  // Without a module, a field that the caller named "@module" stays in the line.
  if (!module.empty()) members["@module"] = JsonString(module);

  std::string line = "{";
  bool first = true;
  // The values are JSON already; only the keys still need quoting.
  for (const auto& [key, json] : members) {
    if (!first) line += ',';
    first = false;
    AppendJsonString(line, key);
    line += ':';
    line += json;
  }
  line += "}\n";
  return line;
}

TransportLogger::TransportLogger(int fd) : out_(std::make_shared<Output>()) { out_->fd = fd; }

// The new name replaces the current module; it is not appended to it.
TransportLogger TransportLogger::Named(std::string module) const {
  return TransportLogger(out_, std::move(module));
}

void TransportLogger::Log(TransportLevel level, std::string_view message,
                          const Fields& fields) const {
  // The time is taken before the lock, so lines from competing threads may appear slightly out of
  // time order.
  const std::string line =
      FormatTransportLine(level, message, module_, fields, std::chrono::system_clock::now());
  std::lock_guard<std::mutex> lock(out_->mu);
  std::string_view rest = line;
  // write may take only part of the line; the lock is held until the rest has followed.
  while (!rest.empty()) {
    const ssize_t n = ::write(out_->fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace cbp
