/*
 * Turns log entries into JSON lines and writes them to a file descriptor, at once or in batches.
 * An entry that passes the level check goes through the hooks, is formatted, and is then either
 * written directly or appended to the held text. Held text leaves through Flush, which the logging
 * thread, the flusher thread, FlushLogs and the destructor call. Two locks divide the work: mu_
 * guards the held text and writeMu_ keeps output in order, and where both are needed writeMu_ is
 * taken first.
 */
#include "plugin/framework/logger.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/json_writer.h"

namespace cbp {
namespace {

// Indexed by the number of the Level, so the order must follow the enum; the next table differs
// only at index 3, "warn" for "warning".
constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning",
                                            "info",  "debug", "trace"};
constexpr std::string_view kLevelWords[] = {"panic", "fatal", "error", "warn",
                                            "info",  "debug", "trace"};

// The JSON form of one field value; false when it has none.
bool AppendFieldValue(std::string& out, const FieldValue& value, std::string& failure) {
  struct Visitor {
    std::string& out;
    std::string& failure;
    bool operator()(const std::string& s) const {
      AppendJsonString(out, s);
      return true;
    }
    bool operator()(long long v) const {
      out += std::to_string(v);
      return true;
    }
    bool operator()(double v) const {
      if (AppendJsonDouble(out, v)) return true;
      failure = "json: unsupported value: " + Sprintf("%v", v);
      return false;
    }
    bool operator()(bool v) const {
      out += v ? "true" : "false";
      return true;
    }
    bool operator()(const Error& e) const {
      AppendJsonString(out, e.Text());
      return true;
    }
  };
  return std::visit(Visitor{out, failure}, value);
}

// Writes all of `line` to `fd`; a short write continues where it stopped.
Status WriteAll(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string cause = std::strerror(errno);
      if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(cause[0]));
      const std::string where = fd == 2 ? "/dev/stderr" : "fd " + std::to_string(fd);
      return Fail(Error::WithMessage(Error::New(cause), "write " + where));
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The loggers that batch their writes, for FlushLogs.
std::mutex batchingMu;
std::vector<Logger*>& BatchingLoggers() {
  // Never destroyed, so a logger whose destructor runs during process exit can still take itself
  // off the list.
  static auto* const loggers = new std::vector<Logger*>();  // used until exit
  return *loggers;
}

}  // namespace

void FlushLogs() {
  // Held throughout the loop, so a logger being destroyed waits to unregister until its flush here
  // is over.
  std::lock_guard lock(batchingMu);
  for (Logger* logger : BatchingLoggers()) logger->Flush();
}

std::string_view LevelName(Level level) {
  const int n = static_cast<int>(level);
  return n >= 0 && n <= 6 ? kLevelNames[n] : "unknown";
}

std::string_view LevelWord(Level level) {
  const int n = static_cast<int>(level);
  return n >= 0 && n <= 6 ? kLevelWords[n] : "unknown";
}

void LogLocationHook::Fire(LogEntry& entry) const {
  entry.fields["@logSourceSetBy"] = loggerName_;
  std::string_view path = entry.sourceFile;
  const std::size_t at = path.find(kFrameworkSourcePrefix);
  if (at != std::string_view::npos) path.remove_prefix(at + kFrameworkSourcePrefix.size());
  entry.fields["logSource"] = std::string(path) + ":" + std::to_string(entry.sourceLine);
}

void ErrorLocationHook::Fire(LogEntry& entry) const {
  const auto found = entry.fields.find("error");
  if (found == entry.fields.end()) return;
  const Error* err = std::get_if<Error>(&found->second);
  if (err == nullptr) return;
  if (entry.fields.contains("error.file") || entry.fields.contains("error.function")) return;
  const Error* origin = err->InnermostWithStack();
  if (origin == nullptr || origin->Stack().empty()) return;
  const LocationInfo loc = GetFrameLocationInfo(origin->Stack().front());
  entry.fields["error.file"] = loc.File + ":" + std::to_string(loc.Line);
  entry.fields["error.function"] = loc.Function;
}

void LevelWordHook::Fire(LogEntry& entry) const {
  entry.fields["@level"] = std::string(LevelWord(entry.level));
}

Result<std::string> FormatLogLine(const LogEntry& entry) {
  // Caller fields that collide with the line's own keys move aside.
  Fields data;
  for (const auto& [name, value] : entry.fields) {
    if (name == "time" || name == "@message" || name == "level") {
      // A caller's "level" becomes "fields.level"; without this the assignment below would
      // overwrite it.
      data["fields." + name] = value;
    } else {
      data[name] = value;
    }
  }
  data["@message"] = entry.message;
  data["level"] = std::string(LevelName(entry.level));

  std::string line;
  line.reserve(256);
  line += '{';
  bool first = true;
  for (const auto& [name, value] : data) {
    if (!first) line += ',';
    first = false;
    AppendJsonString(line, name);
    line += ':';
    std::string failure;
    if (!AppendFieldValue(line, value, failure)) return Fail(Error::New(failure));
  }
  line += "}\n";
  return line;
}

Logger::Logger(int fd) : fd_(fd), level_(static_cast<int>(Level::kInfo)) {}

Logger::~Logger() {
  {
    // Unregistering comes first so FlushLogs can no longer reach this logger; then the flusher is
    // stopped and joined, and the last Flush writes what it left, since its loop ends on stopping_
    // even with lines held.
    std::lock_guard lock(batchingMu);
    std::erase(BatchingLoggers(), this);
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  heldChanged_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  Flush();
}

void Logger::BatchWrites() {
  {
    std::lock_guard lock(mu_);
    // A second call must stop here: assigning to flusher_ while its thread is joinable would
    // terminate the process.
    if (batched_) return;
    batched_ = true;
  }
  // The thread that writes late batches is there from the start: the
  // process's threads do not grow with its first call. It takes no signal
  // (the threads that serve decide how signals are handled).
  sigset_t all, previous;
  sigfillset(&all);
  // A new thread inherits its creator's signal mask, so signals are blocked around the creation
  // and the old mask is restored afterwards.
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  flusher_ = std::thread([this] { flushLoop(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  std::lock_guard lock(batchingMu);
  BatchingLoggers().push_back(this);
}

void Logger::flushLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (held_.empty()) {
      heldChanged_.wait(lock);
      continue;
    }
    // Recomputed on each round because another flush may have emptied the batch meanwhile: with a
    // batch begun at 0 ms and flushed at 50, and a new one begun at 70, the wake-up at 100 finds
    // it due at 170 and waits again.
    const auto due = heldSince_ + kLogBatchDelay;
    if (std::chrono::steady_clock::now() < due) {
      heldChanged_.wait_until(lock, due);
      continue;
    }
    // Flush locks mu_ itself, so keeping it here would deadlock.
    lock.unlock();
    Flush();
    lock.lock();
  }
}

void Logger::Flush() {
  // Taken before the batch is swapped out: otherwise two flushing threads could take batches in
  // one order and write them in the other. mu_ is released before the write, so threads can go on
  // adding lines during slow output.
  std::lock_guard write(writeMu_);
  std::string batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(held_);
  }
  if (!batch.empty()) writeOut(batch);
}

void Logger::writeOut(std::string_view text) {
  if (Status written = WriteAll(fd_, text); !written) {
    const std::string failure = "Failed to write to log, " + written.error().Text() + "\n";
    std::fputs(failure.c_str(), stderr);
    std::fflush(stderr);
  }
}

void Logger::SetHooks(std::vector<std::shared_ptr<const LogHook>> hooks) {
  hooks_.store(std::make_shared<const Hooks>(std::move(hooks)));
}

void Logger::Write(LogEntry entry) {
  if (!Enabled(entry.level)) return;
  // Read without a lock that the threads logging at once would contend for.
  const std::shared_ptr<const Hooks> hooks = hooks_.load();
  for (const auto& hook : *hooks) hook->Fire(entry);

  Result<std::string> line = FormatLogLine(entry);
  if (!line) {
    // The failure goes out after the lines held before it.
    Flush();
    std::lock_guard lock(mu_);
    const std::string text = "Failed to obtain reader, failed to marshal fields to JSON, " +
                             line.error().Text() + "\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    return;
  }
  {
    std::unique_lock lock(mu_);
    if (batched_) {
      const bool first = held_.empty();
      if (first) heldSince_ = std::chrono::steady_clock::now();
      held_ += *line;
      // Lower numbers are more severe, so panic, fatal and error lines all go out at once,
      // together with the lines held before them.
      const bool now = entry.level <= Level::kError || held_.size() >= kLogBatchBytes;
      lock.unlock();
      if (now) {
        Flush();
      } else if (first) {
        // Only the first line needs to wake the flusher, as later ones do not move the deadline.
        heldChanged_.notify_one();
      }
      return;
    }
  }
  // Keeps a line continued after a short write from being split by another thread's line.
  std::lock_guard write(writeMu_);
  writeOut(*line);
}

FieldLogger FieldLogger::WithField(const std::string& name, FieldValue value) const {
  // The copy leaves the shared field set untouched for the loggers that still point to it.
  auto fields = std::make_shared<Fields>(*fields_);
  (*fields)[name] = std::move(value);
  return FieldLogger(logger_, std::move(fields));
}

FieldLogger FieldLogger::WithFields(const Fields& extra) const {
  auto fields = std::make_shared<Fields>(*fields_);
  for (const auto& [name, value] : extra) (*fields)[name] = value;
  return FieldLogger(logger_, std::move(fields));
}

void FieldLogger::Log(Level level, std::string_view message, std::source_location where) const {
  if (!logger_->Enabled(level)) return;
  logger_->Write(LogEntry{level, std::string(message), *fields_, where.file_name(), where.line()});
}

FieldLogger NewPluginLogger(int fd) {
  auto logger = std::make_shared<Logger>(fd);
  logger->SetHooks({std::make_shared<LogLocationHook>("plugin"),
                    std::make_shared<ErrorLocationHook>(), std::make_shared<LevelWordHook>()});
  return FieldLogger(std::move(logger));
}

}  // namespace cbp
