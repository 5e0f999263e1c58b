// The process logger: one JSON object per line on file descriptor 2, keys
// in ascending byte order, no time stamp. Field loggers are immutable
// values bound to the logger; deriving one never changes its origin.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/format.h"

namespace cbp {

// Log levels, most severe first; an entry is written when its number is at
// most the logger's level number.
enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// The level's name as written under "level" ("warning" for kWarning).
std::string_view LevelName(Level level);

// The level's word as written under "@level" ("warn" for kWarning).
std::string_view LevelWord(Level level);

// One field's value. A double that is not finite has no JSON form.
using FieldValue = std::variant<std::string, long long, double, bool, Error>;

// Named fields, kept in ascending byte order of their names.
using Fields = std::map<std::string, FieldValue>;

// The source path with the framework's own source prefix cut off (see
// LogLocationHook). Paths outside the framework stay whole.
inline constexpr std::string_view kFrameworkSourcePrefix = "src/plugin/framework/";

// One entry on its way to the output. Hooks add fields to this copy only.
struct LogEntry {
  Level level;
  std::string message;
  Fields fields;
  std::string_view sourceFile;
  unsigned sourceLine = 0;
};

// A hook runs on every entry before it is formatted. Hooks never fail.
class LogHook {
 public:
  virtual ~LogHook() = default;
  virtual void Fire(LogEntry& entry) const = 0;
};

// Sets "@logSourceSetBy" to the logger name and "logSource" to the file and
// line of the logging call.
class LogLocationHook final : public LogHook {
 public:
  explicit LogLocationHook(std::string loggerName) : loggerName_(std::move(loggerName)) {}
  void Fire(LogEntry& entry) const override;

 private:
  std::string loggerName_;
};

// Adds "error.file" and "error.function" naming where an attached "error"
// was made: the first frame of the innermost layer that recorded a stack.
class ErrorLocationHook final : public LogHook {
 public:
  void Fire(LogEntry& entry) const override;
};

// Sets "@level" to the level's word.
class LevelWordHook final : public LogHook {
 public:
  void Fire(LogEntry& entry) const override;
};

// The JSON line of an entry, or an error naming the value that has no JSON
// form. The line ends with "\n".
Result<std::string> FormatLogLine(const LogEntry& entry);

// The process logger. Safe for use from any thread.
class Logger {
 public:
  // A logger writing to `fd` (the process's standard error by default) at
  // level info, with the plugin's three hooks.
  explicit Logger(int fd = 2);

  void SetLevel(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool Enabled(Level level) const {
    return static_cast<int>(level) <= level_.load(std::memory_order_relaxed);
  }

  // Replaces the hooks run on every entry, in order.
  void SetHooks(std::vector<std::shared_ptr<const LogHook>> hooks);

  // Runs the hooks on `entry`, formats it and writes it in one write, or,
  // once writes are batched, adds it to the batch.
  void Write(LogEntry entry);

  // From now on lines are written in batches, one write for all the lines
  // held: a batch goes out when a line of level error or above joins it,
  // when it reaches kLogBatchBytes, kLogBatchDelay after its first line at
  // the latest, and whenever FlushLogs runs (at the end of every call of
  // the plugin, before its reply). Lines keep their order.
  void BatchWrites();

  // Writes the lines held back, if any.
  void Flush();

  // Writes what it holds.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  void writeOut(std::string_view text);
  void flushLoop();

  int fd_;
  std::atomic<int> level_;
  std::mutex mu_;
  using Hooks = std::vector<std::shared_ptr<const LogHook>>;
  std::atomic<std::shared_ptr<const Hooks>> hooks_{std::make_shared<const Hooks>()};
  // Batching: the lines held (under mu_), when the first of them came, and
  // the thread that writes them out once they waited long enough.
  bool batched_ = false;
  std::string held_;
  std::chrono::steady_clock::time_point heldSince_;
  bool stopping_ = false;
  std::condition_variable heldChanged_;
  std::thread flusher_;
  std::mutex writeMu_;  // one batch written at a time, in order
};

// A batch of log lines waits at most this long, and is written out once
// it holds this many bytes.
inline constexpr std::chrono::milliseconds kLogBatchDelay{100};
inline constexpr std::size_t kLogBatchBytes = 64 * 1024;

// Writes out the lines that every batching logger of the process holds.
void FlushLogs();

// A format string together with the place of the logging call, captured
// where the call is written.
struct LogFormat {
  LogFormat(const char* text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  LogFormat(std::string_view text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

// A logger with named fields. Copying is cheap; deriving makes a new value.
class FieldLogger {
 public:
  explicit FieldLogger(std::shared_ptr<Logger> logger)
      : logger_(std::move(logger)), fields_(std::make_shared<const Fields>()) {}

  // A logger with this one's fields plus `name` = `value` (replacing a field
  // of that name).
  FieldLogger WithField(const std::string& name, FieldValue value) const;
  // A logger with this one's fields plus all of `fields`.
  FieldLogger WithFields(const Fields& fields) const;
  // Shorthand for WithField("error", err).
  FieldLogger WithError(const Error& err) const { return WithField("error", err); }

  const Fields& GetFields() const { return *fields_; }
  // Whether entries of `level` are written; lets callers skip building
  // arguments of lines that would be dropped.
  bool Enabled(Level level) const { return logger_->Enabled(level); }
  const std::shared_ptr<Logger>& GetLogger() const { return logger_; }

  // Plain entries: the message is the text given.
  void Log(Level level, std::string_view message,
           std::source_location where = std::source_location::current()) const;
#define CBP_PLAIN_LEVEL(Name, lvl)                                                           \
  void Name(std::string_view message,                                                       \
            std::source_location where = std::source_location::current()) const {           \
    Log(lvl, message, where);                                                                \
  }
  CBP_PLAIN_LEVEL(Error, Level::kError)
  CBP_PLAIN_LEVEL(Warn, Level::kWarning)
  CBP_PLAIN_LEVEL(Info, Level::kInfo)
  CBP_PLAIN_LEVEL(Debug, Level::kDebug)
  CBP_PLAIN_LEVEL(Trace, Level::kTrace)
#undef CBP_PLAIN_LEVEL

  // Formatted entries: the message is the format filled with the arguments.
  // Arguments are not formatted when the level is not enabled.
  template <typename... Args>
  void Logf(Level level, LogFormat format, const Args&... args) const {
    if (!logger_->Enabled(level)) return;
    Log(level, Sprintf(format.text, args...), format.where);
  }
  template <typename... Args>
  void Errorf(LogFormat format, const Args&... args) const {
    Logf(Level::kError, format, args...);
  }
  template <typename... Args>
  void Warnf(LogFormat format, const Args&... args) const {
    Logf(Level::kWarning, format, args...);
  }
  template <typename... Args>
  void Infof(LogFormat format, const Args&... args) const {
    Logf(Level::kInfo, format, args...);
  }
  template <typename... Args>
  void Debugf(LogFormat format, const Args&... args) const {
    Logf(Level::kDebug, format, args...);
  }
  template <typename... Args>
  void Tracef(LogFormat format, const Args&... args) const {
    Logf(Level::kTrace, format, args...);
  }

 private:
  FieldLogger(std::shared_ptr<Logger> logger, std::shared_ptr<const Fields> fields)
      : logger_(std::move(logger)), fields_(std::move(fields)) {}

  std::shared_ptr<Logger> logger_;
  std::shared_ptr<const Fields> fields_;
};

// The process logger of the plugin: standard error, level info, the hooks
// LogLocationHook("plugin"), ErrorLocationHook, LevelWordHook.
FieldLogger NewPluginLogger(int fd = 2);

}  // namespace cbp
