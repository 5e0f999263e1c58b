/*
 * Holds logging settings to their lists of allowed values and turns the stored text into a logger
 * level, strict about case when setting and lenient when reading: LevelFlag's enum refuses "Info",
 * which ParseLevel accepts.
 */
#include "plugin/framework/log_flags.h"

#include <algorithm>
#include <cctype>

namespace cbp {

Status EnumValue::Set(const std::string& value) {
  if (std::find(allowed_.begin(), allowed_.end(), value) == allowed_.end()) {
    return Fail(Errorf("invalid value: %q", value));
  }
  value_ = value;
  return {};
}

LevelFlag::LevelFlag()
    : enum_({"trace", "debug", "info", "warning", "error", "fatal", "panic"}, "info") {}

Result<Level> ParseLevel(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // LevelName gives "warning" for this level, so the loop below would not match the short form;
  // "WARN" ends here as kWarning.
  if (lower == "warn") return Level::kWarning;
  for (int n = 0; n <= static_cast<int>(Level::kTrace); ++n) {
    if (LevelName(static_cast<Level>(n)) == lower) return static_cast<Level>(n);
  }
  return Fail(Errorf("not a valid log level: %q", text));
}

Level LevelFlag::Parse(const FieldLogger& log) const {
  if (Result<Level> level = ParseLevel(enum_.String())) return *level;
  std::string upper = enum_.String();
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  log.Errorf("log-level flag has invalid value %s", upper);
  return defaultLevel_;
}

}  // namespace cbp
