/*
 * Serves the plugin's gRPC calls by passing them to registered actions and writing their results
 * to the wire. NewGrpcService picks a service from the entry's lister or key. The backup, item
 * block and version-2 restore services find the action by the request's plugin name, decode the
 * JSON inputs the call needs, run the action and fill the response, and the first step that fails
 * decides the status. The kinds built on EmptyKind stop after the lookup and fail. The services
 * keep no state of a call in their members, so concurrent calls share just the registry and the
 * actions in it.
 */
#include "plugin/framework/grpc_services.h"

#include <cxxabi.h>

#include <cstdlib>

#include "BackupItemAction.grpc.pb.h"
#include "DeleteItemAction.grpc.pb.h"
#include "ObjectStore.grpc.pb.h"
#include "PluginLister.grpc.pb.h"
#include "RestoreItemAction.grpc.pb.h"
#include "VolumeSnapshotter.grpc.pb.h"
#include "backupitemaction/v2/BackupItemAction.grpc.pb.h"
#include "util/cancellation.h"
#include "itemblockaction/v1/ItemBlockAction.grpc.pb.h"
#include "plugin/framework/backup_item_action.h"
#include "plugin/framework/grpc_errors.h"
#include "plugin/framework/item_block_action.h"
#include "plugin/framework/item_json.h"
#include "plugin/framework/restore_item_action.h"
#include "restoreitemaction/v2/RestoreItemAction.grpc.pb.h"

namespace cbp {
namespace {

// Gives a readable type name for error texts. __cxa_demangle allocates the buffer it returns, so
// the name is copied before it is freed. When demangling fails the mangled name is used, and
// freeing the null pointer does nothing.
std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  return out;
}

// The add_ calls append, so `out` must start empty; callers pass the selector of a fresh response.
void WriteSelector(const ResourceSelector& selector, generated::ResourceSelector& out) {
  for (const auto& v : selector.IncludedNamespaces) out.add_includednamespaces(v);
  for (const auto& v : selector.ExcludedNamespaces) out.add_excludednamespaces(v);
  for (const auto& v : selector.IncludedResources) out.add_includedresources(v);
  for (const auto& v : selector.ExcludedResources) out.add_excludedresources(v);
  out.set_selector(selector.LabelSelector);
}

// The underscore in set_namespace_ comes from protobuf, which renames fields that clash with a C++
// keyword.
void WriteIdentifier(const ResourceIdentifier& id, generated::ResourceIdentifier& wire) {
  wire.set_group(id.Group);
  wire.set_resource(id.Resource);
  wire.set_namespace_(id.Namespace);
  wire.set_name(id.Name);
}

// The version-1 backup item action service over its registry.
class BackupItemActionGRPCServer final : public generated::BackupItemAction::Service {
 public:
  explicit BackupItemActionGRPCServer(std::shared_ptr<ServerMux> mux) : mux_(std::move(mux)) {}

  grpc::Status AppliesTo(grpc::ServerContext*, const generated::BackupItemActionAppliesToRequest* req,
                         generated::BackupItemActionAppliesToResponse* resp) override {
    // The lambda's return type is deduced, so each return in it must yield a grpc::Status by
    // value. Errors leave as statuses and exceptions are caught by GuardCall, so nothing thrown in
    // the body reaches gRPC.
    return GuardCall([&] {
      Result<std::shared_ptr<BackupItemAction>> impl = getImpl(req->plugin());
      if (!impl) return NewGRPCError(impl.error());
      Result<ResourceSelector> selector = (*impl)->AppliesTo();
      if (!selector) return NewGRPCError(selector.error());
      WriteSelector(*selector, *resp->mutable_resourceselector());
      return grpc::Status::OK;
    });
  }

  grpc::Status Execute(grpc::ServerContext* context, const generated::ExecuteRequest* req,
                       generated::ExecuteResponse* resp) override {
    // A host that gave up on the call (deadline, hang-up) ends the work too.
    CancellationScope scope([context] { return context->IsCancelled(); });
    // The scope is declared outside the guarded body, so it lasts through the action, the handling
    // of anything thrown and the log flush, and ends as the method returns.
    return GuardCall([&] {
      Result<std::shared_ptr<BackupItemAction>> impl = getImpl(req->plugin());
      if (!impl) return NewGRPCError(impl.error());
      Result<nlohmann::json> item = DecodeItem(req->item());
      // Decode errors get a stack here so that the status carries a Stack detail. Errors of the
      // lookup and of the action are passed on as they came, with a stack if their outermost layer
      // recorded one.
      if (!item) return NewGRPCError(Error::WithStack(item.error()));
      Result<nlohmann::json> backup = DecodeBackup(req->backup());
      if (!backup) return NewGRPCError(Error::WithStack(backup.error()));
      Result<ExecuteOutput> out = (*impl)->Execute(*item, *backup);
      if (!out) return NewGRPCError(out.error());
      // A default-constructed json is null, so an action that leaves UpdatedItem alone means
      // "unchanged". The request's own bytes are then sent back, which keeps them identical and
      // saves an encoding.
      if (out->UpdatedItem.is_null()) {
        resp->set_item(req->item());
      } else {
        Result<std::string> encoded = EncodeItem(out->UpdatedItem);
        if (!encoded) return NewGRPCError(Error::WithStack(encoded.error()));
        resp->set_item(std::move(*encoded));
      }
      for (const auto& id : out->AdditionalItems) WriteIdentifier(id, *resp->add_additionalitems());
      return grpc::Status::OK;
    });
  }

 private:
  // Finds the action registered under `name`. An unknown name returns the registry's own error,
  // while a handler that holds another type is named in the error text.
  Result<std::shared_ptr<BackupItemAction>> getImpl(const std::string& name) {
    Result<Handler> handler = mux_->GetHandler(name);
    if (!handler) return Fail(handler.error());
    // The pointer form of any_cast returns null on a mismatch instead of throwing. It matches the
    // stored type exactly, so an action must be registered as shared_ptr<BackupItemAction>; a
    // shared_ptr to the derived class would not be found.
    if (const auto* action = std::any_cast<std::shared_ptr<BackupItemAction>>(&*handler)) {
      // Returning a copy of the pointer keeps the action alive for the whole call.
      return *action;
    }
    return Fail(Errorf("%s is not a backup item action", TypeName(handler->type())));
  }

  // Shared with whoever else holds the registry, so it lives at least as long as the service.
  std::shared_ptr<ServerMux> mux_;
};

// The item block action service over its registry: its calls decode the
// item and the backup record, and fail, as the backup action's Execute does.
class ItemBlockActionGRPCServer final : public v1::ItemBlockAction::Service {
 public:
  explicit ItemBlockActionGRPCServer(std::shared_ptr<ServerMux> mux) : mux_(std::move(mux)) {}

  grpc::Status AppliesTo(grpc::ServerContext*, const v1::ItemBlockActionAppliesToRequest* req,
                         v1::ItemBlockActionAppliesToResponse* resp) override {
    return GuardCall([&] {
      Result<std::shared_ptr<ItemBlockAction>> impl = getImpl(req->plugin());
      if (!impl) return NewGRPCError(impl.error());
      Result<ResourceSelector> selector = (*impl)->AppliesTo();
      if (!selector) return NewGRPCError(selector.error());
      WriteSelector(*selector, *resp->mutable_resourceselector());
      return grpc::Status::OK;
    });
  }

  grpc::Status GetRelatedItems(grpc::ServerContext* context, const v1::ItemBlockActionGetRelatedItemsRequest* req,
                               v1::ItemBlockActionGetRelatedItemsResponse* resp) override {
    // Lets code under GetRelatedItems see that the host gave up on the call, as in the backup
    // action's Execute.
    CancellationScope scope([context] { return context->IsCancelled(); });
    return GuardCall([&] {
      Result<std::shared_ptr<ItemBlockAction>> impl = getImpl(req->plugin());
      if (!impl) return NewGRPCError(impl.error());
      Result<nlohmann::json> item = DecodeItem(req->item());
      if (!item) return NewGRPCError(Error::WithStack(item.error()));
      Result<nlohmann::json> backup = DecodeBackup(req->backup());
      if (!backup) return NewGRPCError(Error::WithStack(backup.error()));
      Result<std::vector<ResourceIdentifier>> related = (*impl)->GetRelatedItems(*item, *backup);
      if (!related) return NewGRPCError(related.error());
      // The reply holds identifiers alone; the item itself is not sent back. An empty list is a
      // normal, successful answer.
      for (const auto& id : *related) WriteIdentifier(id, *resp->add_relateditems());
      return grpc::Status::OK;
    });
  }

 private:
  Result<std::shared_ptr<ItemBlockAction>> getImpl(const std::string& name) {
    Result<Handler> handler = mux_->GetHandler(name);
    if (!handler) return Fail(handler.error());
    // The match is on the exact stored type here too, so the handler must have been registered as
    // shared_ptr<ItemBlockAction>.
    if (const auto* action = std::any_cast<std::shared_ptr<ItemBlockAction>>(&*handler)) return *action;
    return Fail(Errorf("%s is not an item block action", TypeName(handler->type())));
  }

  std::shared_ptr<ServerMux> mux_;
};

// The plugin lister service.
class PluginListerGRPCServer final : public generated::PluginLister::Service {
 public:
  explicit PluginListerGRPCServer(std::shared_ptr<PluginLister> lister)
      : lister_(std::move(lister)) {}

  grpc::Status ListPlugins(grpc::ServerContext*, const generated::Empty*,
                           generated::ListPluginsResponse* resp) override {
    const auto& plugins = lister_->ListPlugins();
    for (const auto& id : plugins) {
      // Each kind must be one of kAllPluginKinds, and a single unknown kind fails the whole
      // listing rather than being left out of it.
      if (std::find(kAllPluginKinds.begin(), kAllPluginKinds.end(), id.Kind) ==
          kAllPluginKinds.end()) {
        // Entries before the bad one are already in the response: if the third of five is invalid,
        // two have been added. Clearing drops them so that no partial list goes with the error.
        resp->Clear();
        return grpc::Status(grpc::StatusCode::UNKNOWN, "invalid plugin kind: " + id.Kind);
      }
      generated::PluginIdentifier* wire = resp->add_plugins();
      wire->set_command(id.Command);
      wire->set_kind(id.Kind);
      wire->set_name(id.Name);
    }
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<PluginLister> lister_;
};

// The services of the kinds this plugin registers nothing for: every call
// looks its plugin up and fails with the registry's error.
class EmptyKind {
 public:
  explicit EmptyKind(std::shared_ptr<ServerMux> mux) : mux_(std::move(mux)) {}

 protected:
  // Has no path that returns OK. A name the registry does not know gives its error with code
  // Unknown, and a name it does know gives Unimplemented with the kind and name in the text.
  grpc::Status Lookup(const std::string& name) const {
    return GuardCall([&] {
      Result<Handler> handler = mux_->GetHandler(name);
      if (!handler) return NewGRPCError(handler.error());
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                          Sprintf("%v plugin %s: this plugin serves no such action", mux_->Kind(), name));
    });
  }

 private:
  std::shared_ptr<ServerMux> mux_;
};

// Defines one unary method that hands the request's plugin name to Lookup and leaves the response
// untouched. Req must have a plugin() member. A macro is used because each method overrides a
// virtual function with its own name and message types.
#define CBP_LOOKUP(Method, Req, Resp)                                                   \
  grpc::Status Method(grpc::ServerContext*, const Req* req, Resp*) override {           \
    return Lookup(req->plugin());                                                      \
  }

// EmptyKind is a private base: Lookup can be used inside the class, while to the outside the
// object is just a gRPC service. The inherited constructor takes the registry.
class BackupItemActionV2Server final : public v2::BackupItemAction::Service, EmptyKind {
 public:
  using EmptyKind::EmptyKind;
  // Each method needs its line here. One left out would fall back to the generated base, which
  // answers Unimplemented without consulting the registry.
  CBP_LOOKUP(AppliesTo, v2::BackupItemActionAppliesToRequest, v2::BackupItemActionAppliesToResponse)
  CBP_LOOKUP(Execute, v2::ExecuteRequest, v2::ExecuteResponse)
  CBP_LOOKUP(Progress, v2::BackupItemActionProgressRequest, v2::BackupItemActionProgressResponse)
  CBP_LOOKUP(Cancel, v2::BackupItemActionCancelRequest, google::protobuf::Empty)
};

// The version-2 restore item action service over its registry.
class RestoreItemActionV2GRPCServer final : public v2::RestoreItemAction::Service {
 public:
  explicit RestoreItemActionV2GRPCServer(std::shared_ptr<ServerMux> mux) : mux_(std::move(mux)) {}

  grpc::Status AppliesTo(grpc::ServerContext*, const v2::RestoreItemActionAppliesToRequest* req,
                         v2::RestoreItemActionAppliesToResponse* resp) override {
    return GuardCall([&] {
      Result<std::shared_ptr<RestoreItemActionV2>> impl = getImpl(req->plugin());
      if (!impl) return NewGRPCError(impl.error());
      Result<ResourceSelector> selector = (*impl)->AppliesTo();
      if (!selector) return NewGRPCError(selector.error());
      WriteSelector(*selector, *resp->mutable_resourceselector());
      return grpc::Status::OK;
    });
  }

  grpc::Status Execute(grpc::ServerContext* context, const v2::RestoreItemActionExecuteRequest* req,
                       v2::RestoreItemActionExecuteResponse* resp) override {
    CancellationScope scope([context] { return context->IsCancelled(); });
    return GuardCall([&] {
      Result<std::shared_ptr<RestoreItemActionV2>> impl = getImpl(req->plugin());
      if (!impl) return NewGRPCError(impl.error());
      Result<nlohmann::json> item = DecodeItem(req->item());
      if (!item) return NewGRPCError(Error::WithStack(item.error()));
      Result<nlohmann::json> restore = DecodeRestore(req->restore());
      if (!restore) return NewGRPCError(Error::WithStack(restore.error()));
      // The item as it was in the backup is passed on as the raw bytes of the request, so an
      // action that needs it must decode it and handle bad JSON itself. The item and the restore
      // record arrive decoded.
      Result<RestoreExecuteOutput> out = (*impl)->Execute(*item, req->itemfrombackup(), *restore);
      if (!out) return NewGRPCError(out.error());
      // As for backups, null means the action made no change, and the request's bytes are returned
      // as they are.
      if (out->UpdatedItem.is_null()) {
        resp->set_item(req->item());
      } else {
        Result<std::string> encoded = EncodeItem(out->UpdatedItem);
        if (!encoded) return NewGRPCError(Error::WithStack(encoded.error()));
        resp->set_item(std::move(*encoded));
      }
      for (const auto& id : out->AdditionalItems) WriteIdentifier(id, *resp->add_additionalitems());
      resp->set_skiprestore(out->SkipRestore);
      resp->set_operationid(out->OperationID);
      resp->set_waitforadditionalitems(out->WaitForAdditionalItems);
      // A zero or negative timeout leaves the field unset, so the host can tell "none given" from
      // a real duration.
      if (out->AdditionalItemsReadyTimeout.count() > 0) {
        const auto ns = out->AdditionalItemsReadyTimeout.count();
        // The count is split as nanoseconds into whole seconds and a remainder: 1500000000 becomes
        // 1 second and 500000000 nanos.
        resp->mutable_additionalitemsreadytimeout()->set_seconds(ns / 1000000000);
        resp->mutable_additionalitemsreadytimeout()->set_nanos(static_cast<int>(ns % 1000000000));
      }
      return grpc::Status::OK;
    });
  }

  grpc::Status Progress(grpc::ServerContext* context, const v2::RestoreItemActionProgressRequest* req,
                        v2::RestoreItemActionProgressResponse* resp) override {
    CancellationScope scope([context] { return context->IsCancelled(); });
    return GuardCall([&] {
      Result<std::shared_ptr<RestoreItemActionV2>> impl = getImpl(req->plugin());
      if (!impl) return NewGRPCError(impl.error());
      Result<nlohmann::json> restore = DecodeRestore(req->restore());
      if (!restore) return NewGRPCError(Error::WithStack(restore.error()));
      // The operation is known by its ID alone, the one Execute put in its response, so the action
      // must be able to find its state again from that and the restore record.
      Result<OperationProgress> progress = (*impl)->Progress(req->operationid(), *restore);
      if (!progress) return NewGRPCError(progress.error());
      // An operation that failed is still a successful call: its error text travels in the
      // progress, and the gRPC status stays OK.
      generated::OperationProgress* out = resp->mutable_progress();
      out->set_completed(progress->Completed);
      out->set_err(progress->Err);
      out->set_ncompleted(progress->NCompleted);
      out->set_ntotal(progress->NTotal);
      out->set_operationunits(progress->OperationUnits);
      out->set_description(progress->Description);
      // An unset time is sent unset: the host would show a zero as 1970.
      if (progress->Started != std::chrono::system_clock::time_point{}) {
        WriteTimestamp(progress->Started, *out->mutable_started());
      }
      // Each time is checked on its own, so an operation that has started but not yet reported an
      // update sends the start alone.
      if (progress->Updated != std::chrono::system_clock::time_point{}) {
        WriteTimestamp(progress->Updated, *out->mutable_updated());
      }
      return grpc::Status::OK;
    });
  }

  grpc::Status Cancel(grpc::ServerContext* context, const v2::RestoreItemActionCancelRequest* req,
                      google::protobuf::Empty*) override {
    CancellationScope scope([context] { return context->IsCancelled(); });
    return GuardCall([&] {
      Result<std::shared_ptr<RestoreItemActionV2>> impl = getImpl(req->plugin());
      if (!impl) return NewGRPCError(impl.error());
      Result<nlohmann::json> restore = DecodeRestore(req->restore());
      if (!restore) return NewGRPCError(Error::WithStack(restore.error()));
      // The reply message is empty, so the status is the whole answer: OK when the action accepted
      // the cancel, its error otherwise.
      if (Status cancelled = (*impl)->Cancel(req->operationid(), *restore); !cancelled) {
        return NewGRPCError(cancelled.error());
      }
      return grpc::Status::OK;
    });
  }

  grpc::Status AreAdditionalItemsReady(grpc::ServerContext*,
                                       const v2::RestoreItemActionItemsReadyRequest* req,
                                       v2::RestoreItemActionItemsReadyResponse* resp) override {
    return GuardCall([&] {
      Result<std::shared_ptr<RestoreItemActionV2>> impl = getImpl(req->plugin());
      if (!impl) return NewGRPCError(impl.error());
      Result<nlohmann::json> restore = DecodeRestore(req->restore());
      if (!restore) return NewGRPCError(Error::WithStack(restore.error()));
      std::vector<ResourceIdentifier> items;
      for (const auto& wire : req->additionalitems()) {
        // This is the reverse of WriteIdentifier. The values fill ResourceIdentifier by position,
        // as group, resource, namespace, name; all four are strings, so the compiler would not
        // notice a changed order.
        items.push_back({wire.group(), wire.resource(), wire.namespace_(), wire.name()});
      }
      Result<bool> ready = (*impl)->AreAdditionalItemsReady(items, *restore);
      if (!ready) return NewGRPCError(ready.error());
      // "Not ready" is an ordinary reply with OK; an error status means the check itself failed.
      resp->set_ready(*ready);
      return grpc::Status::OK;
    });
  }

 private:
  // Splits the time since the epoch into whole seconds and the nanoseconds left over: 2000000005
  // ns becomes 2 seconds and 5 nanos. Callers leave out unset times before coming here.
  static void WriteTimestamp(std::chrono::system_clock::time_point at, google::protobuf::Timestamp& out) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    out.set_seconds(ns / 1000000000);
    out.set_nanos(static_cast<int>(ns % 1000000000));
  }

  Result<std::shared_ptr<RestoreItemActionV2>> getImpl(const std::string& name) {
    Result<Handler> handler = mux_->GetHandler(name);
    if (!handler) return Fail(handler.error());
    // A handler stored under any other type, the version-1 backup action's for example, gives null
    // here and ends in the error below.
    if (const auto* action = std::any_cast<std::shared_ptr<RestoreItemActionV2>>(&*handler)) {
      return *action;
    }
    return Fail(Errorf("%s is not a restore item action", TypeName(handler->type())));
  }

  std::shared_ptr<ServerMux> mux_;
};

// Answers the version-1 restore calls with a lookup error; restore actions are served by
// RestoreItemActionV2GRPCServer.
class RestoreItemActionServer final : public generated::RestoreItemAction::Service, EmptyKind {
 public:
  using EmptyKind::EmptyKind;
  CBP_LOOKUP(AppliesTo, generated::RestoreItemActionAppliesToRequest,
             generated::RestoreItemActionAppliesToResponse)
  CBP_LOOKUP(Execute, generated::RestoreItemActionExecuteRequest,
             generated::RestoreItemActionExecuteResponse)
};

// Both methods fail in Lookup, so no deletion work is done here.
class DeleteItemActionServer final : public generated::DeleteItemAction::Service, EmptyKind {
 public:
  using EmptyKind::EmptyKind;
  CBP_LOOKUP(AppliesTo, generated::DeleteItemActionAppliesToRequest,
             generated::DeleteItemActionAppliesToResponse)
  CBP_LOOKUP(Execute, generated::DeleteItemActionExecuteRequest, generated::Empty)
};

// Init fails like the other methods, so a host learns at its first call that no snapshotter is
// served.
class VolumeSnapshotterServer final : public generated::VolumeSnapshotter::Service, EmptyKind {
 public:
  using EmptyKind::EmptyKind;
  CBP_LOOKUP(Init, generated::VolumeSnapshotterInitRequest, generated::Empty)
  CBP_LOOKUP(CreateVolumeFromSnapshot, generated::CreateVolumeRequest, generated::CreateVolumeResponse)
  CBP_LOOKUP(GetVolumeInfo, generated::GetVolumeInfoRequest, generated::GetVolumeInfoResponse)
  CBP_LOOKUP(CreateSnapshot, generated::CreateSnapshotRequest, generated::CreateSnapshotResponse)
  CBP_LOOKUP(DeleteSnapshot, generated::DeleteSnapshotRequest, generated::Empty)
  CBP_LOOKUP(GetVolumeID, generated::VolumeSnapshotterGetVolumeIDRequest,
             generated::VolumeSnapshotterGetVolumeIDResponse)
  CBP_LOOKUP(SetVolumeID, generated::SetVolumeIDRequest, generated::SetVolumeIDResponse)
};

// The unary methods use the macro. PutObject and GetObject are streams with other signatures, so
// they are written out, but they end in the same Lookup.
class ObjectStoreServer final : public generated::ObjectStore::Service, EmptyKind {
 public:
  using EmptyKind::EmptyKind;
  CBP_LOOKUP(Init, generated::ObjectStoreInitRequest, generated::Empty)
  CBP_LOOKUP(ObjectExists, generated::ObjectExistsRequest, generated::ObjectExistsResponse)
  CBP_LOOKUP(ListCommonPrefixes, generated::ListCommonPrefixesRequest,
             generated::ListCommonPrefixesResponse)
  CBP_LOOKUP(ListObjects, generated::ListObjectsRequest, generated::ListObjectsResponse)
  CBP_LOOKUP(DeleteObject, generated::DeleteObjectRequest, generated::Empty)
  CBP_LOOKUP(CreateSignedURL, generated::CreateSignedURLRequest, generated::CreateSignedURLResponse)

  grpc::Status PutObject(grpc::ServerContext*, grpc::ServerReader<generated::PutObjectRequest>* reader,
                         generated::Empty*) override {
    // The action is named in the first message of the stream.
    generated::PutObjectRequest first;
    // One message is enough, since the call fails whatever follows and the rest of the upload
    // stays unread. If the stream holds no message, `first` keeps its defaults and the lookup runs
    // with an empty name.
    reader->Read(&first);
    return Lookup(first.plugin());
  }
  grpc::Status GetObject(grpc::ServerContext*, const generated::GetObjectRequest* req,
                         grpc::ServerWriter<generated::Bytes>*) override {
    // Nothing is written to the stream, so the caller receives the status and no data.
    return Lookup(req->plugin());
  }
};

#undef CBP_LOOKUP

}  // namespace

// Creates the service for one plugin entry and hands ownership to the caller. gRPC does not take
// over a registered service, so the caller must keep it alive as long as the server uses it. The
// service holds its own share of the registry or lister, so the entry itself need not outlive this
// call.
std::unique_ptr<grpc::Service> NewGrpcService(const PluginEntry& entry) {
  // The lister is tested first: an entry that has one gets the lister service whatever its key
  // says.
  if (entry.lister) return std::make_unique<PluginListerGRPCServer>(entry.lister);
  const std::string& kind = entry.key;
  if (kind == kBackupItemAction) return std::make_unique<BackupItemActionGRPCServer>(entry.mux);
  if (kind == kBackupItemActionV2) return std::make_unique<BackupItemActionV2Server>(entry.mux);
  if (kind == kVolumeSnapshotter) return std::make_unique<VolumeSnapshotterServer>(entry.mux);
  if (kind == kObjectStore) return std::make_unique<ObjectStoreServer>(entry.mux);
  if (kind == kRestoreItemAction) return std::make_unique<RestoreItemActionServer>(entry.mux);
  if (kind == kRestoreItemActionV2) return std::make_unique<RestoreItemActionV2GRPCServer>(entry.mux);
  if (kind == kDeleteItemAction) return std::make_unique<DeleteItemActionServer>(entry.mux);
  if (kind == kItemBlockAction) return std::make_unique<ItemBlockActionGRPCServer>(entry.mux);
  // A key that matches no kind gives null, which the caller must check before registering the
  // service.
  return nullptr;
}

}  // namespace cbp
