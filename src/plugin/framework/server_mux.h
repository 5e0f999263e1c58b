// The handler registry of one plugin kind: named action factories, checked
// when registered, created on first use and kept for the life of the
// process.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "plugin/framework/logger.h"
#include "plugin/framework/plugin_kinds.h"
#include "util/error.h"

namespace cbp {

// An action instance of any type; each kind's service knows what it holds.
using Handler = std::any;

// The factory of one named action: given the registry's logger it returns
// the action or an error.
using HandlerInitializer = std::function<Result<Handler>(const FieldLogger&)>;

// Checks a plugin name ("<DNS subdomain>/<non-empty name>") and that it is
// not among `existing`. The errors carry the caller's stack.
Status ValidatePluginName(const std::string& name, const std::vector<std::string>& existing);

class ServerMux {
 public:
  ServerMux(PluginKind kind, FieldLogger serverLog)
      : kind_(std::move(kind)), serverLog_(std::move(serverLog)) {}

  // Stores the initializer under `name`; an invalid or duplicate name is
  // logged at error level and dropped (an earlier registration stays).
  void Register(const std::string& name, HandlerInitializer initializer);

  // The registered names in ascending byte order.
  std::vector<std::string> Names() const;

  // The action registered under `name`, created on the first request. When
  // several calls ask at once the initializer runs once and one instance is
  // kept; a failing initializer stores nothing and runs again next time.
  Result<Handler> GetHandler(const std::string& name);

  const PluginKind& Kind() const { return kind_; }
  const FieldLogger& ServerLog() const { return serverLog_; }

 private:
  PluginKind kind_;
  FieldLogger serverLog_;
  mutable std::shared_mutex mu_;  // guards initializers_ and handlers_
  std::mutex createMu_;           // one initializer runs at a time
  std::map<std::string, HandlerInitializer> initializers_;
  std::map<std::string, Handler> handlers_;
};

}  // namespace cbp
