// The transport's own logger: one JSON object per line on the standard
// error that the process inherited, at every level down to trace, with a
// local time stamp. It is separate from the process logger so that the
// transport's lines keep their own form and are never filtered by the
// process's log level.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "plugin/framework/logger.h"

namespace cbp {

// Levels of the transport logger, least severe first.
enum class TransportLevel { kTrace, kDebug, kInfo, kWarn, kError };

// The word written under "@level".
std::string_view TransportLevelWord(TransportLevel level);

// `t` in local time as RFC 3339 with microseconds: "2024-05-01T10:20:30.123456"
// followed by "Z" when local time is UTC, else by "+hh:mm" / "-hh:mm".
std::string FormatLocalTimestamp(std::chrono::system_clock::time_point t);

// One whole line (ending in "\n"): the fields, "@level", "@message",
// "@timestamp" and, when `module` is not empty, "@module", keys in ascending
// byte order, errors written as their text. The "@" keys win over fields of
// the same name.
std::string FormatTransportLine(TransportLevel level, std::string_view message,
                                std::string_view module, const Fields& fields,
                                std::chrono::system_clock::time_point t);

// Writes transport lines to one file descriptor. Copies share the output and
// its lock; each line reaches the output in one piece. Safe for any thread.
class TransportLogger {
 public:
  // A logger writing to `fd` (not owned; the inherited standard error by
  // default).
  explicit TransportLogger(int fd = 2);

  // A logger on the same output whose lines carry "@module": `module`.
  TransportLogger Named(std::string module) const;

  // Writes one line; failures to write are ignored (logging never fails
  // the caller).
  void Log(TransportLevel level, std::string_view message, const Fields& fields = {}) const;
  void Trace(std::string_view message, const Fields& fields = {}) const {
    Log(TransportLevel::kTrace, message, fields);
  }
  void Debug(std::string_view message, const Fields& fields = {}) const {
    Log(TransportLevel::kDebug, message, fields);
  }
  void Info(std::string_view message, const Fields& fields = {}) const {
    Log(TransportLevel::kInfo, message, fields);
  }
  void Warn(std::string_view message, const Fields& fields = {}) const {
    Log(TransportLevel::kWarn, message, fields);
  }
  void Error(std::string_view message, const Fields& fields = {}) const {
    Log(TransportLevel::kError, message, fields);
  }

 private:
  struct Output {
    int fd;
    std::mutex mu;
  };
  TransportLogger(std::shared_ptr<Output> out, std::string module)
      : out_(std::move(out)), module_(std::move(module)) {}

  std::shared_ptr<Output> out_;
  std::string module_;
};

}  // namespace cbp
