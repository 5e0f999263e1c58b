/*
 * Collects plugin actions in one registry per kind and, once serving starts, turns them into the
 * table that the transport offers to the host. Registration and flag binding come first; Serve
 * then parses the arguments, sets the log level, lists the registered names and blocks in the
 * transport. The registries are shared with the table, while the lister keeps the list as it stood
 * when Serve built it. The process arguments, split from the kernel's record, supply both the
 * flags and the command named in each identifier.
 */
#include "plugin/framework/server.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

namespace cbp {
namespace {

class PluginServer final : public Server {
 public:
  explicit PluginServer(ServerOptions options)
      : options_(std::move(options)), log_(NewPluginLogger(options_.logFd)) {
    // Every kind gets its registry here, even if nothing is registered for it, so later lookups by
    // a kind from this list cannot fail.
    for (std::string_view kind : kAllPluginKinds) {
      muxes_.emplace(std::string(kind), std::make_shared<ServerMux>(std::string(kind), log_));
    }
  }

  // `flags` must not be null. The added flag's callback holds a plain pointer to this server, so
  // it must not run after the server is destroyed.
  Server& BindFlags(std::shared_ptr<FlagSet> flags) override {
    flagSet_ = std::move(flags);
    std::string allowed;
    for (const auto& value : config_.LogLevel.Enum().AllowedValues()) {
      // Joins the values with a separator before all but the first: a and b give "a, b".
      allowed += (allowed.empty() ? "" : ", ") + value;
    }
    flagSet_->AddFlag("log-level",
                      Sprintf("The level at which to log. Valid values are %s.", allowed),
                      [this](const std::string& v) { return config_.LogLevel.Enum().Set(v); });
    flagSet_->SetAllowUnknownFlags(true);
    return *this;
  }

  ServerConfig& GetConfig() override { return config_; }

  Server& RegisterBackupItemAction(const std::string& n, HandlerInitializer i) override {
    return Register(kBackupItemAction, n, std::move(i));
  }
  Server& RegisterBackupItemActionV2(const std::string& n, HandlerInitializer i) override {
    return Register(kBackupItemActionV2, n, std::move(i));
  }
  Server& RegisterBackupItemActions(const std::map<std::string, HandlerInitializer>& m) override {
    return RegisterAll(kBackupItemAction, m);
  }
  Server& RegisterBackupItemActionsV2(const std::map<std::string, HandlerInitializer>& m) override {
    return RegisterAll(kBackupItemActionV2, m);
  }
  Server& RegisterDeleteItemAction(const std::string& n, HandlerInitializer i) override {
    return Register(kDeleteItemAction, n, std::move(i));
  }
  Server& RegisterDeleteItemActions(const std::map<std::string, HandlerInitializer>& m) override {
    return RegisterAll(kDeleteItemAction, m);
  }
  Server& RegisterItemBlockAction(const std::string& n, HandlerInitializer i) override {
    return Register(kItemBlockAction, n, std::move(i));
  }
  Server& RegisterItemBlockActions(const std::map<std::string, HandlerInitializer>& m) override {
    return RegisterAll(kItemBlockAction, m);
  }
  Server& RegisterObjectStore(const std::string& n, HandlerInitializer i) override {
    return Register(kObjectStore, n, std::move(i));
  }
  Server& RegisterObjectStores(const std::map<std::string, HandlerInitializer>& m) override {
    return RegisterAll(kObjectStore, m);
  }
  Server& RegisterRestoreItemAction(const std::string& n, HandlerInitializer i) override {
    return Register(kRestoreItemAction, n, std::move(i));
  }
  Server& RegisterRestoreItemActionV2(const std::string& n, HandlerInitializer i) override {
    return Register(kRestoreItemActionV2, n, std::move(i));
  }
  Server& RegisterRestoreItemActions(const std::map<std::string, HandlerInitializer>& m) override {
    return RegisterAll(kRestoreItemAction, m);
  }
  Server& RegisterRestoreItemActionsV2(const std::map<std::string, HandlerInitializer>& m) override {
    return RegisterAll(kRestoreItemActionV2, m);
  }
  Server& RegisterVolumeSnapshotter(const std::string& n, HandlerInitializer i) override {
    return Register(kVolumeSnapshotter, n, std::move(i));
  }
  Server& RegisterVolumeSnapshotters(const std::map<std::string, HandlerInitializer>& m) override {
    return RegisterAll(kVolumeSnapshotter, m);
  }

  // The steps depend on their order: flags can change the log level, so they are parsed before it
  // is read, and the identifiers must be complete before they are moved into the lister. A parse
  // error returns before the transport is started.
  void Serve() override {
    const std::vector<std::string>& args = options_.args;
    // Without bound flags, or when they were parsed elsewhere, the arguments are left alone.
    if (flagSet_ && !flagSet_->Parsed()) {
      log_.Debug("Parsing flags");
      // Drops the program name. With one argument or none both iterators are the end, which gives
      // an empty list instead of stepping past it.
      const std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(),
                                          args.end());
      if (Status parsed = flagSet_->Parse(rest); !parsed) {
        log_.Errorf("fail to parse the flags: %s", parsed.error().Text());
        return;
      }
    }

    const Level level = config_.LogLevel.Parse(log_);
    log_.GetLogger()->SetLevel(level);
    std::string levelName(LevelName(level));
    // The cast to unsigned char matters, as toupper is undefined for negative char values.
    std::transform(levelName.begin(), levelName.end(), levelName.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    log_.Debugf("Setting log level to %s", levelName);

    // An empty argument vector leaves the command empty.
    const std::string command = args.empty() ? std::string() : args.front();
    std::vector<PluginIdentifier> identifiers;
    // Walks the fixed kind list and not muxes_, whose map order is alphabetical, so the
    // identifiers come out in the documented order.
    for (std::string_view kind : kAllPluginKinds) {
      for (const auto& name : muxes_.at(std::string(kind))->Names()) {
        identifiers.push_back({command, std::string(kind), name});
      }
    }

    PluginTable table;
    for (const auto& [kind, mux] : muxes_) table.emplace(kind, PluginEntry{kind, mux, nullptr});
    // The lister's entry has no registry, so its Names() is empty.
    table.emplace(std::string(kPluginLister),
                  PluginEntry{std::string(kPluginLister), nullptr,
                              std::make_shared<PluginLister>(std::move(identifiers))});

    // While serving, log lines go out in batches (each call's before its reply).
    log_.GetLogger()->BatchWrites();
    if (options_.transport) options_.transport->Serve(HandshakeConfig{}, table, log_);
    // Writes out lines still held in the batch once the transport has returned, or at once when
    // there is no transport.
    log_.GetLogger()->Flush();
  }

 private:
  // `kind` must be one of kAllPluginKinds; at() throws for another one, including kPluginLister.
  // Returning the server lets calls be chained.
  Server& Register(std::string_view kind, const std::string& name, HandlerInitializer init) {
    muxes_.at(std::string(kind))->Register(name, std::move(init));
    return *this;
  }
  Server& RegisterAll(std::string_view kind, const std::map<std::string, HandlerInitializer>& m) {
    // The map is const, so each initializer is copied and the caller's map stays usable.
    for (const auto& [name, init] : m) Register(kind, name, init);
    return *this;
  }

  // Must stay declared before log_: members are initialized in declaration order, and log_ is
  // built from options_.logFd.
  ServerOptions options_;
  FieldLogger log_;
  ServerConfig config_;
  std::shared_ptr<FlagSet> flagSet_;
  std::map<std::string, std::shared_ptr<ServerMux>> muxes_;
};

}  // namespace

// Each argument in the record ends with a zero byte: "a\0b\0" is cut at 1 and 3 into "a" and "b",
// and start then equals the size of 4. Empty arguments are kept. If the record cannot be read, the
// result is empty, which Serve accepts.
std::vector<std::string> ProcessArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    const std::size_t end = raw.find('\0', start);
    // When no zero byte is left, end is npos and the huge count is clamped by substr to the rest
    // of the text.
    args.push_back(raw.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

std::unique_ptr<Server> NewServer(ServerOptions options) {
  return std::make_unique<PluginServer>(std::move(options));
}

}  // namespace cbp
