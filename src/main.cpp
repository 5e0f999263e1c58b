// cluster-backup-plugin: the backup server's plugin for Cluster API
// Clusters. Registers the backup action, the restore action and the item
// block action under one name and serves them until the host stops us.
#include <malloc.h>

#include "plugin/backup/backup_cluster_action.h"
#include "plugin/backup/item_block_cluster_action.h"
#include "plugin/framework/server.h"
#include "plugin/framework/transport/grpc_transport.h"
#include "plugin/restore/restore_cluster_action.h"

int main() {
  // Answer bodies and other blocks of 128 KiB or more get pages of their
  // own, handed back as soon as they are freed. (By default the allocator
  // raises this bound to the largest block freed so far, after which large
  // bodies stay in the heap between backups.)
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Two heaps for all threads rather than one per thread that allocates
  // (the list workers of every cold call, the RPC threads): each heap keeps
  // partly used pages of its own, and the plugin spends its time waiting
  // on the network, not on the allocator.
  mallopt(M_ARENA_MAX, 2);
  std::unique_ptr<cbp::Server> server =
      cbp::NewServer(cbp::ServerOptions{cbp::ProcessArgs(), cbp::NewGrpcTransport()});
  // The backup and item block actions share one backup action, and with it
  // each backup's listing.
  auto backup = std::make_shared<cbp::backup::SharedBackupAction>();
  server
      ->RegisterBackupItemAction(
          cbp::kPluginName,
          [backup](const cbp::FieldLogger& logger) { return cbp::backup::BackupHandlerOf(*backup, logger); })
      .RegisterRestoreItemActionV2(cbp::kPluginName, cbp::restore::InitializeRestoreClusterAction)
      .RegisterItemBlockAction(
          cbp::kPluginName,
          [backup](const cbp::FieldLogger& logger) { return cbp::backup::ItemBlockHandlerOf(*backup, logger); })
      .Serve();
  return 0;
}
