/*
 * Walks a word list once and sorts it into flag values and positional words. AddFlag registers a
 * setter under a name, and Parse hands each value's text to that setter at once, so flags set
 * before a failing word keep their effect. Flags and the unknown-flag mode must be in place before
 * Parse runs.
 */
#include "plugin/framework/flag_set.h"

namespace cbp {

void FlagSet::AddFlag(const std::string& name, const std::string& usage, Setter set) {
  flags_[name] = Flag{usage, std::move(set)};
}

std::string FlagSet::Usage(const std::string& name) const {
  const auto found = flags_.find(name);
  return found == flags_.end() ? std::string() : found->second.usage;
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& arg = args[k];
    if (arg == "--") {
      positional_.insert(positional_.end(), args.begin() + static_cast<long>(k) + 1, args.end());
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      positional_.push_back(arg);
      continue;
    }
    // The split is at the first '=': "-name=a=b" gives the name "name" and the value "a=b".
    const std::size_t dashes = arg[1] == '-' ? 2 : 1;
    std::string name = arg.substr(dashes);
    std::string value;
    bool hasValue = false;
    if (const std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const auto found = flags_.find(name);
    if (found == flags_.end()) {
      if (!allowUnknown_) return Fail(Errorf("unknown flag: %s", arg));
      // An unknown flag's value, if it has one, is the next non-flag word.
      if (!hasValue && k + 1 < args.size() && !args[k + 1].starts_with("-")) ++k;
      continue;
    }
    // The next word is the value even if it starts with a dash: "--n -1" sets n to "-1".
    if (!hasValue) {
      if (k + 1 >= args.size()) return Fail(Errorf("flag needs an argument: --%s", name));
      value = args[++k];
    }
    if (Status set = found->second.set(value); !set) {
      return Fail(Errorf("invalid argument %q for %q flag: %s", value, "--" + name,
                         set.error().Text()));
    }
  }
  return {};
}

}  // namespace cbp
