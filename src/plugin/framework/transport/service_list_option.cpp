/*
 * Hooks into gRPC's server building to hand the caller the list of registered services.
 * NewServiceListOption wraps the callback in an option, the option adds a plugin to the builder,
 * and the plugin calls the callback from InitServer, which gRPC runs after registering the
 * services.
 */
#include "plugin/framework/transport/service_list_option.h"

#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/impl/server_initializer.h>

namespace cbp {
namespace {

using OnBuilt = std::function<void(std::vector<std::string>)>;

class ServiceListPlugin final : public grpc::ServerBuilderPlugin {
 public:
  explicit ServiceListPlugin(OnBuilt onBuilt) : onBuilt_(std::move(onBuilt)) {}
  std::string name() override { return "service_list"; }
  void InitServer(grpc::ServerInitializer* si) override {
    // The list belongs to the server, so the callback gets its own copy, or an empty list when
    // there is none.
    const std::vector<std::string>* names = si->GetServiceList();
    onBuilt_(names ? *names : std::vector<std::string>{});
  }
  void Finish(grpc::ServerInitializer*) override {}
  void ChangeArguments(const std::string&, void*) override {}

 private:
  OnBuilt onBuilt_;
};

class ServiceListOption final : public grpc::ServerBuilderOption {
 public:
  explicit ServiceListOption(OnBuilt onBuilt) : onBuilt_(std::move(onBuilt)) {}
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    // Copied, not moved, so the option keeps its own callback.
    plugins->push_back(std::make_unique<ServiceListPlugin>(onBuilt_));
  }

 private:
  OnBuilt onBuilt_;
};

}  // namespace

std::unique_ptr<grpc::ServerBuilderOption> NewServiceListOption(OnBuilt onBuilt) {
  return std::make_unique<ServiceListOption>(std::move(onBuilt));
}

}  // namespace cbp
