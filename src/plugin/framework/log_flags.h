// The server configuration's logging settings: the log level and the log
// format, each an enumerated value with a default.
#pragma once

#include <string>
#include <vector>

#include "plugin/framework/logger.h"
#include "util/error.h"

namespace cbp {

// A text value restricted to a fixed list of allowed values.
class EnumValue {
 public:
  EnumValue(std::vector<std::string> allowed, std::string initial)
      : allowed_(std::move(allowed)), value_(std::move(initial)) {}

  // Sets the value; fails with "invalid value: %q" unless it is allowed
  // (compared with case).
  Status Set(const std::string& value);
  const std::string& String() const { return value_; }
  const std::vector<std::string>& AllowedValues() const { return allowed_; }

 private:
  std::vector<std::string> allowed_;
  std::string value_;
};

// The log-level setting: the seven level names from the most to the least
// verbose, current value "info", default level info.
class LevelFlag {
 public:
  LevelFlag();
  EnumValue& Enum() { return enum_; }
  const EnumValue& Enum() const { return enum_; }
  Level DefaultLevel() const { return defaultLevel_; }

  // The current value as a level: level names in any case and "warn" read
  // as levels; anything else is reported at error level through `log` with
  // "log-level flag has invalid value %s" (the value in capitals) and gives
  // the default level.
  Level Parse(const FieldLogger& log) const;

 private:
  EnumValue enum_;
  Level defaultLevel_ = Level::kInfo;
};

// Reads a level name as the logger does: any case, "warn" for warning.
Result<Level> ParseLevel(const std::string& text);

// The log-format setting: "text" or "json", default "text". The plugin's
// own logger always writes JSON and does not consult it.
class FormatFlag {
 public:
  FormatFlag() : enum_({"text", "json"}, "text") {}
  EnumValue& Enum() { return enum_; }
  const EnumValue& Enum() const { return enum_; }

 private:
  EnumValue enum_;
};

}  // namespace cbp
