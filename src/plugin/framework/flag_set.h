// A small command-line flag set: long flags written "--name=value",
// "--name value", "-name=value" or "-name value".
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "util/error.h"

namespace cbp {

class FlagSet {
 public:
  // Setter of a flag's value from its text; its error names what is wrong.
  using Setter = std::function<Status(const std::string&)>;

  // Adds the flag `name` (without dashes).
  void AddFlag(const std::string& name, const std::string& usage, Setter set);

  // When set, unknown flags (and a value that follows one) are skipped.
  void SetAllowUnknownFlags(bool allow) { allowUnknown_ = allow; }

  // Parses `args` (the arguments after the program name). Positional
  // arguments are kept in Args().
  Status Parse(const std::vector<std::string>& args);

  bool Parsed() const { return parsed_; }
  const std::vector<std::string>& Args() const { return positional_; }
  // The usage text of a flag, empty when it is unknown.
  std::string Usage(const std::string& name) const;

 private:
  struct Flag {
    std::string usage;
    Setter set;
  };
  std::map<std::string, Flag> flags_;
  std::vector<std::string> positional_;
  bool allowUnknown_ = false;
  bool parsed_ = false;
};

}  // namespace cbp
