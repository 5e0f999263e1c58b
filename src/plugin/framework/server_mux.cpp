/*
 * Keeps a registry of named factories and builds each instance when it is first asked for.
 * Register validates a name against the naming rules and the names already stored, then files the
 * initializer in initializers_; GetHandler answers from handlers_ if it can and otherwise runs the
 * initializer and stores what it made. mu_ guards both maps and is held only for short lookups and
 * inserts, while createMu_ is held for the whole of a creation.
 */
#include "plugin/framework/server_mux.h"

#include <string_view>

namespace cbp {
namespace {

constexpr std::size_t kDns1123SubdomainMaxLength = 253;
constexpr const char* kDns1123SubdomainPattern =
    "[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*";
constexpr const char* kDns1123SubdomainMessage =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
    "'.', and must start and end with an alphanumeric character";

// Whether all of `value` matches kDns1123SubdomainPattern: labels joined
// by '.', each of lower-case letters, digits and '-', starting and ending
// with a letter or digit. (Checked by hand: compiling the pattern as a
// regular expression was a fifth of the plugin's start-up.)
bool MatchesDns1123Subdomain(std::string_view value) {
  const auto alphanumeric = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (std::size_t start = 0;;) {
    const std::size_t dot = value.find('.', start);
    // Without a further dot the count is npos, which takes the rest of the value: "a.b" yields
    // "a", then "b".
    const std::string_view label = value.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // The emptiness test comes first because front() and back() need a character. It also rejects
    // an empty value, "a..b" and a leading dot.
    if (label.empty() || !alphanumeric(label.front()) || !alphanumeric(label.back())) return false;
    for (const char c : label) {
      if (!alphanumeric(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    // For "a." this sets start to 2, the length; the next label is then empty and the value is
    // rejected.
    start = dot + 1;
  }
}

// The messages of the DNS-1123 subdomain check, in order; empty when valid.
std::vector<std::string> IsDns1123Subdomain(const std::string& value) {
  // Both checks run, so a value that is too long and malformed yields two messages.
  std::vector<std::string> messages;
  if (value.size() > kDns1123SubdomainMaxLength) {
    messages.push_back(Sprintf("must be no more than %d characters", kDns1123SubdomainMaxLength));
  }
  if (!MatchesDns1123Subdomain(value)) {
    messages.push_back(std::string(kDns1123SubdomainMessage) +
                       " (e.g. 'example.com', regex used for validation is '" +
                       kDns1123SubdomainPattern + "')");
  }
  return messages;
}

// Keeps empty parts, so n separators give n + 1 parts: "a/" gives "a" and "", and an empty text
// gives one empty part.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    // When no separator is left, npos - start is still at least the remaining length, and substr
    // stops at the end.
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

// The first failing check decides the error. The count comes first so that parts[0] and parts[1]
// exist below; "a.io/b/c" has three parts and fails there.
Status ValidatePluginName(const std::string& name, const std::vector<std::string>& existing) {
  const std::vector<std::string> parts = Split(name, '/');
  if (parts.size() != 2) {
    return Fail(Errorf("plugin name must have exactly two parts separated by a `/`. Accepted "
                       "format: <DNS subdomain>/<non-empty name>. %s is invalid",
                       name));
  }
  if (parts[0].empty() || parts[1].empty()) {
    return Fail(Errorf("both parts of the plugin name must be non-empty. Accepted format: <DNS "
                       "subdomain>/<non-empty name>. %s is invalid",
                       name));
  }
  // Only the part before the slash must be a subdomain; the second may be any non-empty text
  // without a slash.
  if (const auto messages = IsDns1123Subdomain(parts[0]); !messages.empty()) {
    std::string joined;
    for (const auto& m : messages) joined += (joined.empty() ? "" : "; ") + m;
    return Fail(Errorf("first part of the plugin name must be a valid DNS subdomain. Accepted "
                       "format: <DNS subdomain>/<non-empty name>. first part %q is invalid: %s",
                       parts[0], joined));
  }
  for (const auto& other : existing) {
    if (other == name) return Fail(Error::New("plugin name " + other + " already exists"));
  }
  return {};
}

void ServerMux::Register(const std::string& name, HandlerInitializer initializer) {
  // Held from collecting the names to the insertion, so two simultaneous calls with one name
  // cannot both pass the duplicate check.
  std::unique_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(initializers_.size());
  for (const auto& entry : initializers_) names.push_back(entry.first);
  if (Status valid = ValidatePluginName(name, names); !valid) {
    // Released before logging, so that a slow log write does not hold up other users of the
    // registry.
    lock.unlock();
    serverLog_.Errorf("invalid plugin name %q: %s", name, valid.error().Text());
    return;
  }
  initializers_.emplace(name, std::move(initializer));
}

std::vector<std::string> ServerMux::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(initializers_.size());
  for (const auto& entry : initializers_) names.push_back(entry.first);
  return names;  // std::map keeps byte order
}

Result<Handler> ServerMux::GetHandler(const std::string& name) {
  HandlerInitializer initializer;
  {
    std::shared_lock lock(mu_);
    if (const auto cached = handlers_.find(name); cached != handlers_.end()) return cached->second;
    const auto found = initializers_.find(name);
    if (found == initializers_.end()) {
      return Fail(Errorf("%v plugin: %s was not found or has an invalid name format", kind_, name));
    }
    // Copied out so that it can run after mu_ is released.
    initializer = found->second;
  }
  // Creation is serialised: a second caller waits and then finds the
  // instance the first one stored.
  std::lock_guard create(createMu_);
  {
    // mu_ is taken inside createMu_ here, and the block above releases mu_ before createMu_ is
    // locked, so the two are never taken in opposite orders.
    std::shared_lock lock(mu_);
    if (const auto cached = handlers_.find(name); cached != handlers_.end()) return cached->second;
  }
  // Runs without mu_, so Names, Register and lookups of stored instances go on meanwhile. An
  // initializer must not ask this registry for an instance not yet created: createMu_ is already
  // held by this thread.
  Result<Handler> made = initializer(serverLog_);
  // Returned as its error: Clang cannot choose a constructor for a copy of
  // an expected whose value is std::any.
  if (!made) return Fail(made.error());
  std::unique_lock lock(mu_);
  return handlers_.emplace(name, std::move(*made)).first->second;
}

}  // namespace cbp
