/*
 * Makes blocking gRPC calls on a plugin and turns their outcomes into a value or the failed
 * status. A unary call builds a fresh ClientContext, gets its deadline from Prepare, fills a
 * request and hands the stub call to Unary, except that Shutdown and RestoreCancel call their stub
 * directly and return the bare status. Reflection is a stream and goes through ListServicesWith.
 * The calls share one channel and the timeout in timeoutMs_, which is atomic so that it can change
 * while other threads make calls.
 */
#include "test_host/plugin_client.h"

#include <grpcpp/client_context.h>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace cbp::testhost {

std::string StatusCodeName(grpc::StatusCode code) {
  // Indexed by the numeric status code, so the entries must stay in the order of the gRPC codes, 0
  // to 16.
  static const char* const kNames[] = {"OK",
                                       "CANCELLED",
                                       "UNKNOWN",
                                       "INVALID_ARGUMENT",
                                       "DEADLINE_EXCEEDED",
                                       "NOT_FOUND",
                                       "ALREADY_EXISTS",
                                       "PERMISSION_DENIED",
                                       "RESOURCE_EXHAUSTED",
                                       "FAILED_PRECONDITION",
                                       "ABORTED",
                                       "OUT_OF_RANGE",
                                       "UNIMPLEMENTED",
                                       "INTERNAL",
                                       "UNAVAILABLE",
                                       "DATA_LOSS",
                                       "UNAUTHENTICATED"};
  int n = static_cast<int>(code);
  // Code 14 gives "UNAVAILABLE"; a number outside the table, such as 17 or -1, falls through to
  // "CODE(17)" or "CODE(-1)" instead of reading past the array.
  if (n >= 0 && n < static_cast<int>(std::size(kNames))) return kNames[n];
  return Sprintf("CODE(%d)", n);
}

Error RpcError(std::string_view method, const grpc::Status& status) {
  return Errorf("%s: %s: %s", method, StatusCodeName(status.error_code()), status.error_message());
}

// The stubs are built from channel_, not from the parameter, which is empty once it has been moved
// from. This works because channel_ is declared before the stubs in the class, and members are
// initialized in declaration order.
PluginClient::PluginClient(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)),
      lister_(generated::PluginLister::NewStub(channel_)),
      action_(generated::BackupItemAction::NewStub(channel_)),
      restore_(v2::RestoreItemAction::NewStub(channel_)),
      itemBlock_(v1::ItemBlockAction::NewStub(channel_)),
      health_(grpc::health::v1::Health::NewStub(channel_)),
      controller_(plugin::GRPCController::NewStub(channel_)) {}

PluginClient::~PluginClient() = default;

// Calls already running keep the deadline Prepare gave them; a later call picks up the new value.
// A negative value has the same effect as zero, since Prepare sets a deadline only above 0.
void PluginClient::SetCallTimeout(std::chrono::milliseconds timeout) {
  timeoutMs_.store(timeout.count());
}

// Chooses the deadline for one call: a positive `timeout` wins, otherwise the stored call timeout
// applies. With the default of 30000, Prepare(context) gives 30 s, while Shutdown called with 5000
// gets 5 s.
void PluginClient::Prepare(grpc::ClientContext& context, std::chrono::milliseconds timeout) const {
  long long ms = timeout.count() > 0 ? timeout.count() : timeoutMs_.load();
  if (ms > 0) {
    // The deadline is a point in time, not a duration, so it runs from here and includes the time
    // spent filling the request.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(ms));
  }
}

namespace {

// Runs one unary call and turns its outcome into an RpcResult.
template <typename Reply, typename Call>
RpcResult<Reply> Unary(grpc::ClientContext& context, Call&& call) {
  // The stub fills `reply` before it returns, so the local can be returned by value; on failure it
  // is dropped and only the status leaves.
  Reply reply;
  grpc::Status status = call(&context, &reply);
  if (!status.ok()) return std::unexpected(status);
  return reply;
}

}  // namespace

RpcResult<generated::ListPluginsResponse> PluginClient::ListPlugins() {
  grpc::ClientContext context;
  Prepare(context);
  return Unary<generated::ListPluginsResponse>(context, [&](auto* ctx, auto* reply) {
    return lister_->ListPlugins(ctx, generated::Empty(), reply);
  });
}

RpcResult<generated::BackupItemActionAppliesToResponse> PluginClient::AppliesTo(
    const std::string& plugin) {
  grpc::ClientContext context;
  Prepare(context);
  generated::BackupItemActionAppliesToRequest request;
  request.set_plugin(plugin);
  return Unary<generated::BackupItemActionAppliesToResponse>(
      context, [&](auto* ctx, auto* reply) { return action_->AppliesTo(ctx, request, reply); });
}

RpcResult<generated::ExecuteResponse> PluginClient::Execute(const std::string& plugin,
                                                            std::string item, std::string backup) {
  grpc::ClientContext context;
  Prepare(context);
  generated::ExecuteRequest request;
  request.set_plugin(plugin);
  request.set_item(std::move(item));
  request.set_backup(std::move(backup));
  return Unary<generated::ExecuteResponse>(
      context, [&](auto* ctx, auto* reply) { return action_->Execute(ctx, request, reply); });
}

RpcResult<v1::ItemBlockActionAppliesToResponse> PluginClient::ItemBlockAppliesTo(const std::string& plugin) {
  grpc::ClientContext context;
  Prepare(context);
  v1::ItemBlockActionAppliesToRequest request;
  request.set_plugin(plugin);
  return Unary<v1::ItemBlockActionAppliesToResponse>(
      context, [&](auto* ctx, auto* reply) { return itemBlock_->AppliesTo(ctx, request, reply); });
}

RpcResult<v1::ItemBlockActionGetRelatedItemsResponse> PluginClient::GetRelatedItems(const std::string& plugin,
                                                                                  std::string item,
                                                                                  std::string backup) {
  grpc::ClientContext context;
  Prepare(context);
  v1::ItemBlockActionGetRelatedItemsRequest request;
  request.set_plugin(plugin);
  request.set_item(std::move(item));
  request.set_backup(std::move(backup));
  return Unary<v1::ItemBlockActionGetRelatedItemsResponse>(
      context, [&](auto* ctx, auto* reply) { return itemBlock_->GetRelatedItems(ctx, request, reply); });
}

RpcResult<v2::RestoreItemActionAppliesToResponse> PluginClient::RestoreAppliesTo(
    const std::string& plugin) {
  grpc::ClientContext context;
  Prepare(context);
  v2::RestoreItemActionAppliesToRequest request;
  request.set_plugin(plugin);
  return Unary<v2::RestoreItemActionAppliesToResponse>(
      context, [&](auto* ctx, auto* reply) { return restore_->AppliesTo(ctx, request, reply); });
}

RpcResult<v2::RestoreItemActionExecuteResponse> PluginClient::RestoreExecute(
    const std::string& plugin, std::string item, std::string itemFromBackup, std::string restore) {
  grpc::ClientContext context;
  Prepare(context);
  v2::RestoreItemActionExecuteRequest request;
  request.set_plugin(plugin);
  request.set_item(std::move(item));
  request.set_itemfrombackup(std::move(itemFromBackup));
  request.set_restore(std::move(restore));
  return Unary<v2::RestoreItemActionExecuteResponse>(
      context, [&](auto* ctx, auto* reply) { return restore_->Execute(ctx, request, reply); });
}

RpcResult<v2::RestoreItemActionProgressResponse> PluginClient::RestoreProgress(
    const std::string& plugin, const std::string& operationID, std::string restore) {
  grpc::ClientContext context;
  Prepare(context);
  v2::RestoreItemActionProgressRequest request;
  request.set_plugin(plugin);
  request.set_operationid(operationID);
  request.set_restore(std::move(restore));
  return Unary<v2::RestoreItemActionProgressResponse>(
      context, [&](auto* ctx, auto* reply) { return restore_->Progress(ctx, request, reply); });
}

grpc::Status PluginClient::RestoreCancel(const std::string& plugin, const std::string& operationID,
                                         std::string restore) {
  grpc::ClientContext context;
  Prepare(context);
  v2::RestoreItemActionCancelRequest request;
  request.set_plugin(plugin);
  request.set_operationid(operationID);
  request.set_restore(std::move(restore));
  // The reply is an Empty message, so success carries nothing beyond the status and Unary's
  // value-or-status result is not needed.
  google::protobuf::Empty reply;
  return restore_->Cancel(&context, request, &reply);
}

// Two answers are nested here: whether the call succeeded and what the plugin said. A reply of
// ready = false is a result that holds false, so testing the result itself tells only that the
// call went through; the answer is *result.
RpcResult<bool> PluginClient::AreAdditionalItemsReady(
    const std::string& plugin, std::string restore,
    const std::vector<generated::ResourceIdentifier>& items) {
  grpc::ClientContext context;
  Prepare(context);
  v2::RestoreItemActionItemsReadyRequest request;
  request.set_plugin(plugin);
  request.set_restore(std::move(restore));
  for (const auto& item : items) *request.add_additionalitems() = item;
  auto reply = Unary<v2::RestoreItemActionItemsReadyResponse>(
      context, [&](auto* ctx, auto* r) { return restore_->AreAdditionalItemsReady(ctx, request, r); });
  if (!reply) return std::unexpected(reply.error());
  return reply->ready();
}

RpcResult<grpc::health::v1::HealthCheckResponse> PluginClient::HealthCheck(
    const std::string& service) {
  grpc::ClientContext context;
  Prepare(context);
  grpc::health::v1::HealthCheckRequest request;
  request.set_service(service);
  return Unary<grpc::health::v1::HealthCheckResponse>(
      context, [&](auto* ctx, auto* reply) { return health_->Check(ctx, request, reply); });
}

namespace {

// Both reflection versions share one message layout under two packages.
template <typename Service, typename Request, typename Response>
RpcResult<std::vector<std::string>> ListServicesWith(const std::shared_ptr<grpc::Channel>& channel,
                                                     grpc::ClientContext& context) {
  auto stub = Service::NewStub(channel);
  // A bidirectional stream: write one request, close the writing side, read to the end, then fetch
  // the status with Finish. The deadline in `context` covers the whole exchange.
  auto stream = stub->ServerReflectionInfo(&context);
  Request request;
  request.set_list_services("*");
  std::vector<std::string> names;
  // A failed write means the stream is already broken; the reads are skipped and Finish below
  // supplies the status.
  if (stream->Write(request)) {
    // Tells the server that no more requests follow, so that it can end the stream. Without this,
    // both sides could wait for each other until the deadline.
    stream->WritesDone();
    Response response;
    while (stream->Read(&response)) {
      // The server can report an error inside a response while the stream itself is fine. Its code
      // and message become a grpc::Status, so the caller sees one kind of failure; names gathered
      // so far are dropped.
      if (response.has_error_response()) {
        stream->Finish().IgnoreError();
        return std::unexpected(
            grpc::Status(static_cast<grpc::StatusCode>(response.error_response().error_code()),
                         response.error_response().error_message()));
      }
      for (const auto& service : response.list_services_response().service()) {
        names.push_back(service.name());
      }
    }
  }
  // Read returns false both at a normal end and after a failure, so the names count only once
  // Finish reports OK.
  grpc::Status status = stream->Finish();
  if (!status.ok()) return std::unexpected(status);
  return names;
}

}  // namespace

RpcResult<std::vector<std::string>> PluginClient::ListServices(ReflectionVersion version) {
  grpc::ClientContext context;
  Prepare(context);
  // The two versions are separate services on the wire, and a server may offer just one of them;
  // there is no fallback to the other here.
  if (version == ReflectionVersion::kV1) {
    namespace r = grpc::reflection::v1;
    return ListServicesWith<r::ServerReflection, r::ServerReflectionRequest,
                            r::ServerReflectionResponse>(channel_, context);
  }
  namespace r = grpc::reflection::v1alpha;
  return ListServicesWith<r::ServerReflection, r::ServerReflectionRequest,
                          r::ServerReflectionResponse>(channel_, context);
}

grpc::Status PluginClient::Shutdown(std::chrono::milliseconds timeout) {
  grpc::ClientContext context;
  Prepare(context, timeout);
  plugin::Empty reply;
  grpc::Status status = controller_->Shutdown(&context, plugin::Empty(), &reply);
  // A plugin that was already gone also gives UNAVAILABLE and so OK, which means OK does not prove
  // that the process has exited; the owner of the process still has to wait for it.
  // DEADLINE_EXCEEDED is passed on.
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE ||
      status.error_code() == grpc::StatusCode::CANCELLED) {
    return grpc::Status::OK;
  }
  return status;
}

}  // namespace cbp::testhost
