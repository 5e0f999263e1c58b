// A plugin process for the transport's end-to-end tests: the plugin server
// with one dummy backup item action, served by the transport. Its table
// services are stand-ins: the generated service bases (every method
// unimplemented), except the plugin lister, which also writes marker lines
// through every standard stream of the program so that tests can follow
// where program output goes.
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "BackupItemAction.grpc.pb.h"
#include "DeleteItemAction.grpc.pb.h"
#include "ObjectStore.grpc.pb.h"
#include "PluginLister.grpc.pb.h"
#include "RestoreItemAction.grpc.pb.h"
#include "VolumeSnapshotter.grpc.pb.h"
#include "backupitemaction/v2/BackupItemAction.grpc.pb.h"
#include "itemblockaction/v1/ItemBlockAction.grpc.pb.h"
#include "restoreitemaction/v2/RestoreItemAction.grpc.pb.h"
#include "plugin/framework/backup_item_action.h"
#include "plugin/framework/handshake.h"
#include "plugin/framework/server.h"
#include "plugin/framework/transport/grpc_transport.h"

namespace {

class DummyAction final : public cbp::BackupItemAction {
 public:
  cbp::Result<cbp::ResourceSelector> AppliesTo() override { return cbp::ResourceSelector{}; }
  cbp::Result<cbp::ExecuteOutput> Execute(const nlohmann::json& item, const nlohmann::json&) override {
    return cbp::ExecuteOutput{item, {}};
  }
};

// ListPlugins answers with the lister's identifiers after writing one
// marker line through each standard stream.
class MarkingLister final : public generated::PluginLister::Service {
 public:
  explicit MarkingLister(std::shared_ptr<cbp::PluginLister> lister) : lister_(std::move(lister)) {}
  grpc::Status ListPlugins(grpc::ServerContext*, const generated::Empty*,
                           generated::ListPluginsResponse* response) override {
    std::printf("marker stdout printf\n");
    std::cout << "marker stdout cout" << std::endl;
    std::fprintf(stderr, "marker stderr fprintf\n");
    std::cerr << "marker stderr cerr" << std::endl;
    std::clog << "marker stderr clog" << std::endl;
    std::printf("%s\n", std::string(3000, 'x').c_str());  // several chunks
    std::fflush(stdout);
    for (const cbp::PluginIdentifier& id : lister_->ListPlugins()) {
      auto* out = response->add_plugins();
      out->set_command(id.Command);
      out->set_kind(id.Kind);
      out->set_name(id.Name);
    }
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<cbp::PluginLister> lister_;
};

std::unique_ptr<grpc::Service> StandInService(const cbp::PluginEntry& entry) {
  const std::string& key = entry.key;
  if (key == "PluginLister") return std::make_unique<MarkingLister>(entry.lister);
  if (key == "BackupItemAction") return std::make_unique<generated::BackupItemAction::Service>();
  if (key == "BackupItemActionV2") return std::make_unique<v2::BackupItemAction::Service>();
  if (key == "VolumeSnapshotter") return std::make_unique<generated::VolumeSnapshotter::Service>();
  if (key == "ObjectStore") return std::make_unique<generated::ObjectStore::Service>();
  if (key == "RestoreItemAction") return std::make_unique<generated::RestoreItemAction::Service>();
  if (key == "RestoreItemActionV2") return std::make_unique<v2::RestoreItemAction::Service>();
  if (key == "DeleteItemAction") return std::make_unique<generated::DeleteItemAction::Service>();
  if (key == "ItemBlockAction") return std::make_unique<v1::ItemBlockAction::Service>();
  return nullptr;
}

}  // namespace

int main() {
  // Never outlive the test that started this process.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  cbp::ServerOptions options;
  options.args = cbp::ProcessArgs();
  options.transport = cbp::NewGrpcTransportWith(StandInService);
  auto server = cbp::NewServer(std::move(options));
  server->RegisterBackupItemAction(cbp::kPluginName, [](const cbp::FieldLogger&) -> cbp::Result<cbp::Handler> {
    return cbp::Handler(std::shared_ptr<cbp::BackupItemAction>(std::make_shared<DummyAction>()));
  });
  server->Serve();
  return 0;
}
