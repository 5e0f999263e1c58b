// Answers requests from the resource table, the discovery documents and
// the object store: discovery, lists (label selectors, paging), gets, in
// whole, metadata-only or table form (api_handler.cpp), and the writes
// create, update, patch and delete (api_writes.cpp). Safe to call from many
// threads at once: reads share the store's lock, writes hold it alone.
#pragma once

#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fake_apiserver/api_status.h"
#include "fake_apiserver/object_store.h"
#include "fake_apiserver/resource_table.h"

namespace cbp::fake {

// Decoded query parameters (the HTTP library's representation).
using QueryParams = std::multimap<std::string, std::string>;

class ApiHandler {
 public:
  // Keeps references to `table`, `store` and `storeMu` (held shared for
  // reads, alone for writes); all must outlive the handler. Discovery
  // publishes `serverAddress` ("127.0.0.1:PORT") in /api.
  ApiHandler(const ResourceTable& table, ObjectStore& store, std::shared_mutex& storeMu,
             std::string serverAddress);

  // The answer to GET `path` (without query) with `query` and the Accept
  // header `accept`.
  ApiResponse Get(std::string_view path, const QueryParams& query, std::string_view accept) const;

  // The answer to a write: POST creates (201 with the stored object; 409
  // AlreadyExists), PUT replaces (409 Conflict when metadata.resourceVersion
  // is not the stored one), PATCH applies a JSON merge patch or a JSON
  // patch by `contentType` (422 when a "test" fails or the patch does not
  // apply, 415 for other types), DELETE removes (200 with a Success
  // Status). The server assigns uid, resourceVersion, creationTimestamp and
  // generation; no write changes uid, name or namespace. Writes to the
  // status subresource change the status alone. A PATCH with the query
  // `dryRun=All` answers as the write would and stores nothing.
  ApiResponse Write(std::string_view method, std::string_view path, std::string_view contentType,
                    std::string_view body, const QueryParams& query = {});

  // Stops serving the resource `plural` of `group` in all its versions, as
  // deleting its definition does: its objects are deleted, discovery no
  // longer names it (nor a version or group it leaves empty), and every
  // request for it answers 404 as an unknown path does. Requests in flight
  // finish first. Fails when no such resource is served.
  Status RemoveResource(std::string_view group, std::string_view plural);

 private:
  // Whether resource `id` is still served (it is not when removed). The
  // store lock is held.
  bool served(int id) const { return id >= 0 && !removed_.contains(id); }

  ApiResponse Create(const RequestPath& p, int id, std::string_view body);
  ApiResponse Update(const RequestPath& p, int id, std::string_view body);
  ApiResponse Patch(const RequestPath& p, int id, std::string_view contentType,
                    std::string_view body, bool dryRun);
  ApiResponse Delete(const RequestPath& p, int id);
  // Stores `next` (the whole object in the path's version, without
  // apiVersion and kind) in place of `current`, checking that the write
  // keeps uid, name and namespace and bumping resourceVersion and, when
  // more than metadata and status changed, generation. The store lock is held.
  // A dry run checks the same and answers the object it would store, leaving
  // the store as it is.
  ApiResponse Store(const RequestPath& p, int id, const StoredObject& current,
                    nlohmann::ordered_json next, bool dryRun = false);

  ApiResponse List(const RequestPath& p, int id, const QueryParams& query,
                   std::string_view accept) const;
  ApiResponse GetObject(int id, std::string_view version, std::string_view ns,
                        std::string_view name, std::string_view sub, const QueryParams& query,
                        std::string_view accept) const;

  const ResourceTable& table_;
  ObjectStore& store_;
  std::shared_mutex& storeMu_;
  const std::string serverAddress_;
  // Both guarded by storeMu_: RemoveResource changes them.
  std::set<int> removed_;  // ids of the resources no longer served
  std::unordered_map<std::string, std::string> discovery_;  // body by request path
};

// The whole object `o` of resource `type` in `version`, as JSON text with
// apiVersion and kind first, as answers carry it.
std::string WholeObject(const ResourceType& type, std::string_view version, const StoredObject& o);

// A short age such as "45s", "12m", "5h", "3d" or "2y" for `seconds`.
std::string ShortAge(std::int64_t seconds);

}  // namespace cbp::fake
