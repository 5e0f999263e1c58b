// cluster-backup-plugin: the backup server's plugin for Cluster API
// Clusters. Registers the one action and serves it until the host stops us.
#include "plugin/action/backup_cluster_action.h"
#include "plugin/framework/server.h"
#include "plugin/framework/transport/grpc_transport.h"

int main() {
  std::unique_ptr<cbp::Server> server =
      cbp::NewServer(cbp::ServerOptions{cbp::ProcessArgs(), cbp::NewGRPCTransport()});
  server->RegisterBackupItemAction(cbp::kPluginName, cbp::action::InitializeBackupClusterAction).Serve();
  return 0;
}
