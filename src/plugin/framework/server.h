// The plugin server: one handler registry per plugin kind, the process
// logger and the server configuration. `Serve` gathers the registered
// actions into the plugin table and hands it to the transport.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/framework/flag_set.h"
#include "plugin/framework/handshake.h"
#include "plugin/framework/log_flags.h"
#include "plugin/framework/logger.h"
#include "plugin/framework/plugin_kinds.h"
#include "plugin/framework/server_mux.h"

namespace cbp {

// The server configuration record; the plugin server reads only LogLevel.
struct ServerConfig {
  LevelFlag LogLevel;
  FormatFlag LogFormat;
};

// The plugin lister: the identifiers gathered when serving started.
class PluginLister {
 public:
  explicit PluginLister(std::vector<PluginIdentifier> plugins) : plugins_(std::move(plugins)) {}
  // The identifiers, unchanged. Never fails.
  const std::vector<PluginIdentifier>& ListPlugins() const { return plugins_; }

 private:
  std::vector<PluginIdentifier> plugins_;
};

// One entry of the plugin table: a kind with its registry, or the lister.
struct PluginEntry {
  std::string key;                        // the table key, e.g. "BackupItemAction"
  std::shared_ptr<ServerMux> mux;         // the kind's registry; null for the lister
  std::shared_ptr<PluginLister> lister;   // set for the "PluginLister" entry only
  std::vector<std::string> Names() const { return mux ? mux->Names() : std::vector<std::string>{}; }
};

using PluginTable = std::map<std::string, PluginEntry>;

// What serves the plugin table to the host. Serve blocks until serving
// ends.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void Serve(const HandshakeConfig& handshake, const PluginTable& table,
                     const FieldLogger& log) = 0;
};

class Server {
 public:
  virtual ~Server() = default;
  // Lets the configuration add its flags (log-level) to `flags` and marks
  // it to accept unknown flags; `Serve` then parses the arguments.
  virtual Server& BindFlags(std::shared_ptr<FlagSet> flags) = 0;
  virtual ServerConfig& GetConfig() = 0;
  virtual Server& RegisterBackupItemAction(const std::string& name, HandlerInitializer init) = 0;
  virtual Server& RegisterBackupItemActionV2(const std::string& name, HandlerInitializer init) = 0;
  virtual Server& RegisterBackupItemActions(const std::map<std::string, HandlerInitializer>& m) = 0;
  virtual Server& RegisterBackupItemActionsV2(const std::map<std::string, HandlerInitializer>& m) = 0;
  virtual Server& RegisterDeleteItemAction(const std::string& name, HandlerInitializer init) = 0;
  virtual Server& RegisterDeleteItemActions(const std::map<std::string, HandlerInitializer>& m) = 0;
  virtual Server& RegisterItemBlockAction(const std::string& name, HandlerInitializer init) = 0;
  virtual Server& RegisterItemBlockActions(const std::map<std::string, HandlerInitializer>& m) = 0;
  virtual Server& RegisterObjectStore(const std::string& name, HandlerInitializer init) = 0;
  virtual Server& RegisterObjectStores(const std::map<std::string, HandlerInitializer>& m) = 0;
  virtual Server& RegisterRestoreItemAction(const std::string& name, HandlerInitializer init) = 0;
  virtual Server& RegisterRestoreItemActionV2(const std::string& name, HandlerInitializer init) = 0;
  virtual Server& RegisterRestoreItemActions(const std::map<std::string, HandlerInitializer>& m) = 0;
  virtual Server& RegisterRestoreItemActionsV2(const std::map<std::string, HandlerInitializer>& m) = 0;
  virtual Server& RegisterVolumeSnapshotter(const std::string& name, HandlerInitializer init) = 0;
  virtual Server& RegisterVolumeSnapshotters(const std::map<std::string, HandlerInitializer>& m) = 0;
  // Runs the server; returns when the transport stops.
  virtual void Serve() = 0;
};

// How a server is built; tests replace every part.
struct ServerOptions {
  std::vector<std::string> args;          // the process's argument vector
  std::shared_ptr<Transport> transport;   // serves the table
  int logFd = 2;                          // where the process logger writes
};

// The process's argument vector, read from the kernel.
std::vector<std::string> ProcessArgs();

// Builds a plugin server with the process logger and eight empty registries.
std::unique_ptr<Server> NewServer(ServerOptions options);

}  // namespace cbp
