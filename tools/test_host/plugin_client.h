// The calls the host makes on a plugin, over one gRPC channel: plugin
// lister, backup item action, restore item action (v2), item block action,
// health, reflection and the controller.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "BackupItemAction.grpc.pb.h"
#include "PluginLister.grpc.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "itemblockaction/v1/ItemBlockAction.grpc.pb.h"
#include "plugin/grpc_plugin.grpc.pb.h"
#include "restoreitemaction/v2/RestoreItemAction.grpc.pb.h"
#include "util/error.h"

namespace cbp::testhost {

// A reply, or the status the call failed with (code, message, details).
template <typename T>
using RpcResult = std::expected<T, grpc::Status>;

// The name of a gRPC status code, as in "UNAVAILABLE".
std::string StatusCodeName(grpc::StatusCode code);

// An error describing a failed call: "<method>: <CODE>: <message>".
Error RpcError(std::string_view method, const grpc::Status& status);

// Which of the two reflection services to ask.
enum class ReflectionVersion { kV1, kV1Alpha };

class PluginClient {
 public:
  // Calls go over `channel`, which the client shares.
  explicit PluginClient(std::shared_ptr<grpc::Channel> channel);
  ~PluginClient();

  // Deadline of each unary call from now on; zero means none. Default 30 s.
  void SetCallTimeout(std::chrono::milliseconds timeout);

  // generated.PluginLister/ListPlugins.
  RpcResult<generated::ListPluginsResponse> ListPlugins();

  // generated.BackupItemAction/AppliesTo for the plugin named `plugin`.
  RpcResult<generated::BackupItemActionAppliesToResponse> AppliesTo(const std::string& plugin);

  // generated.BackupItemAction/Execute with the item and backup record as JSON bytes.
  RpcResult<generated::ExecuteResponse> Execute(const std::string& plugin, std::string item,
                                                std::string backup);

  // v2.RestoreItemAction/AppliesTo for the plugin named `plugin`.
  RpcResult<v2::RestoreItemActionAppliesToResponse> RestoreAppliesTo(const std::string& plugin);

  // v2.RestoreItemAction/Execute: `item` the object to restore,
  // `itemFromBackup` the object as backed up, `restore` the Restore record,
  // all JSON bytes.
  RpcResult<v2::RestoreItemActionExecuteResponse> RestoreExecute(const std::string& plugin,
                                                                 std::string item,
                                                                 std::string itemFromBackup,
                                                                 std::string restore);

  // v2.RestoreItemAction/Progress of the operation `operationID`.
  RpcResult<v2::RestoreItemActionProgressResponse> RestoreProgress(const std::string& plugin,
                                                                   const std::string& operationID,
                                                                   std::string restore);

  // v2.RestoreItemAction/Cancel of the operation `operationID`.
  grpc::Status RestoreCancel(const std::string& plugin, const std::string& operationID,
                             std::string restore);

  // v2.RestoreItemAction/AreAdditionalItemsReady for `items`.
  RpcResult<bool> AreAdditionalItemsReady(const std::string& plugin, std::string restore,
                                          const std::vector<generated::ResourceIdentifier>& items);

  // v1.ItemBlockAction/AppliesTo and GetRelatedItems.
  RpcResult<v1::ItemBlockActionAppliesToResponse> ItemBlockAppliesTo(const std::string& plugin);
  RpcResult<v1::ItemBlockActionGetRelatedItemsResponse> GetRelatedItems(const std::string& plugin,
                                                                       std::string item, std::string backup);

  // grpc.health.v1.Health/Check for `service` ("" = the server as a whole).
  RpcResult<grpc::health::v1::HealthCheckResponse> HealthCheck(const std::string& service);

  // The full names of the services the server lists through reflection.
  RpcResult<std::vector<std::string>> ListServices(ReflectionVersion version);

  // plugin.GRPCController/Shutdown, with `timeout` as its deadline (zero:
  // the call timeout). The plugin stops its server while the call is in
  // flight, so a dropped call (UNAVAILABLE or CANCELLED) counts as success
  // and yields OK; any other failure is returned as it is.
  grpc::Status Shutdown(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  // The channel the calls use.
  const std::shared_ptr<grpc::Channel>& Channel() const { return channel_; }

 private:
  void Prepare(grpc::ClientContext& context,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) const;

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<generated::PluginLister::Stub> lister_;
  std::unique_ptr<generated::BackupItemAction::Stub> action_;
  std::unique_ptr<v2::RestoreItemAction::Stub> restore_;
  std::unique_ptr<v1::ItemBlockAction::Stub> itemBlock_;
  std::unique_ptr<grpc::health::v1::Health::Stub> health_;
  std::unique_ptr<plugin::GRPCController::Stub> controller_;
  std::atomic<long long> timeoutMs_{30000};
};

}  // namespace cbp::testhost
