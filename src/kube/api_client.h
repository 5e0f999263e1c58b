// Operations on the Kubernetes API: discovery of preferred resources,
// metadata-only lists and gets, whole-object gets, the typed ConfigMap list,
// and the writes (patch, create, delete). Requests are retried and bounded
// as HttpClient describes, and end when the calling thread's
// CancellationScope reports that its caller gave up (see http_client.h).
// An answer that is not a success fails with ResponseError, whose code is
// the HTTP status: IsConflict, IsNotFound, IsForbidden and IsInvalid
// (api_errors.h) tell the refusals apart.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kube/client_config.h"
#include "kube/discovery.h"
#include "kube/group_version.h"
#include "kube/http_response.h"
#include "kube/object_meta.h"
#include "kube/record_store.h"
#include "util/error.h"

namespace cbp::kube {

// Options of a list request; zero values are left out of the request.
struct ListOptions {
  std::string LabelSelector;
  long long Limit = 0;
  std::string Continue;
};

// Discovery that carried on past the group versions that failed: the
// resources of every group whose versions all answered, as
// ServerPreferredResources gives them, and each group left out with why.
struct PartialDiscovery {
  std::vector<APIResourceList> Lists;
  std::map<std::string, std::string> FailedGroups;  // group ("" core) -> its failures' text
};

// One page of whole objects.
struct ObjectPage {
  std::vector<nlohmann::json> Items;
  std::string Continue;  // empty on the last page
};

// The media type of a patch's body: a JSON patch (a list of operations, see
// json_patch.h) or a JSON merge patch (a partial object).
enum class PatchType { kJson, kMerge };

class HttpClient;
class PageDecoder;

// One client: one connection reused by all its requests. Not thread-safe;
// make one per call (many may exist at once).
class ApiClient {
 public:
  // Checks the configuration (server URL, TLS settings); makes no request.
  static Result<std::unique_ptr<ApiClient>> New(const ClientConfig& config);
  ~ApiClient();

  // Every resource the server offers, each once per group in its preferred
  // version (or the first version that serves it); no sub-resources. Any
  // failing group version fails the call, naming it. Fetched once per
  // client (a client serves one call); later calls return the same answer.
  Result<std::vector<APIResourceList>> ServerPreferredResources();

  // Discovery as ServerPreferredResources reads it, except that a group
  // with a failing version is left out (whole, so that none of its
  // resources is taken from another version) and named instead of failing
  // the call. Only a failure of the group lists themselves fails it. Read
  // once per client, like ServerPreferredResources.
  Result<PartialDiscovery> ServerPreferredResourcesPartial();

  // `resource` of `group` in the version discovery prefers for it: the
  // version in which a backup server reads its objects. Fails when
  // discovery does not serve the resource.
  Result<GroupVersionResource> PreferredResource(std::string_view group, std::string_view resource);

  // One page of objects of `gvr` as metadata; `ns` "" lists all namespaces
  // (or a cluster-scoped resource).
  Result<MetadataPage> ListMetadata(const GroupVersionResource& gvr, std::string_view ns,
                                    const ListOptions& options);

  // One page as ListMetadata reads it, decoded into compact records
  // appended to `out` (with an empty API version, kind and resource);
  // returns the continue token. A failed call leaves the records `out` had.
  Result<std::string> ListMetadataRecords(const GroupVersionResource& gvr, std::string_view ns,
                                          const ListOptions& options, RecordStore& out);

  // One page of objects of `gvr` in metadata-only form, each reduced to a
  // JSON object of its "metadata": name, namespace, uid, resourceVersion,
  // labels, ownerReferences, and the annotations whose keys start with
  // `annotationPrefix` (none when it is empty). For lists that need a few
  // annotations of their objects, which ListMetadata does not keep.
  Result<ObjectPage> ListMetadataObjects(const GroupVersionResource& gvr, std::string_view ns,
                                         const ListOptions& options,
                                         std::string_view annotationPrefix);

  // One object's metadata.
  Result<ObjectMeta> GetMetadata(const GroupVersionResource& gvr, std::string_view ns,
                                 std::string_view name);

  // One page of whole objects of `gvr`; `ns` as for ListMetadata. With
  // `members`, each object keeps only those members, and of its metadata
  // only the name, namespace and UID: the rest is not built at all, which
  // spares most of the decoding of large objects read for a few fields.
  Result<ObjectPage> List(const GroupVersionResource& gvr, std::string_view ns,
                          const ListOptions& options,
                          std::span<const std::string_view> members = {});

  // One whole object.
  Result<nlohmann::json> Get(const GroupVersionResource& gvr, std::string_view ns,
                             std::string_view name);

  // Patches one object with `body` (of `type`) and returns the object as
  // the server answers after the change.
  Result<nlohmann::json> Patch(const GroupVersionResource& gvr, std::string_view ns,
                               std::string_view name, PatchType type, std::string_view body);
  // Patches the status subresource of one object, as Patch patches the
  // object (a resource with a status subresource ignores status in Patch).
  Result<nlohmann::json> PatchStatus(const GroupVersionResource& gvr, std::string_view ns,
                                     std::string_view name, PatchType type, std::string_view body);

  // Sends the same patch as a dry run (`dryRun=All`): the server authorizes,
  // admits and validates it as it would the write, and stores nothing.
  // Tells whether a write would be taken without making it.
  Status DryRunPatch(const GroupVersionResource& gvr, std::string_view ns, std::string_view name,
                     PatchType type, std::string_view body);

  // Creates `object` in `gvr`'s collection of `ns` ("" for a cluster-scoped
  // resource) and returns the object as the server stored it.
  Result<nlohmann::json> Create(const GroupVersionResource& gvr, std::string_view ns,
                                const nlohmann::json& object);

  // Deletes one object (the server's default propagation); succeeds once
  // the server accepted the deletion, which may still be in progress.
  Status Delete(const GroupVersionResource& gvr, std::string_view ns, std::string_view name);

  // The `data` of each ConfigMap in `ns` ("" = all) matching `labelSelector`
  // (no limit), in the server's order; empty for a ConfigMap without data.
  Result<std::vector<StringPairs>> ListConfigMapData(std::string_view ns,
                                                     std::string_view labelSelector);

  // Requests made by this client.
  long RequestCount() const;

  // The client's connection is not kept for the process's next call, and
  // it does not take the one kept (see HttpClient::SetKeepsConnection).
  void KeepNoConnection();

 private:
  ApiClient(std::unique_ptr<HttpClient> http);
  // Every group and the documents of its versions that answered; each
  // version that did not is in `failures` (group version -> why).
  Status FetchDiscoveryDocuments(std::vector<APIGroup>& groups,
                                 std::map<std::string, APIResourceList>& documents,
                                 std::map<std::string, std::string>& failures);
  Result<std::vector<APIResourceList>> FetchServerPreferredResources();
  // The successful answer to one page of a metadata list.
  Result<HttpResponse> GetMetadataList(const GroupVersionResource& gvr, std::string_view ns,
                                       const ListOptions& options);

  std::unique_ptr<HttpClient> http_;
  std::unique_ptr<PageDecoder> decoder_;
  std::optional<std::vector<APIResourceList>> discovered_;
  std::optional<PartialDiscovery> discoveredPartial_;
};

}  // namespace cbp::kube
