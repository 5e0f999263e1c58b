/*
 * Turns typed calls into HTTP requests to a Kubernetes API server, and its answers into objects,
 * metadata or an error. A call on a resource builds its path with ResourcePath, which refuses bad
 * names before anything is sent, adds a query or body, sends it through the one HttpClient, and
 * maps a refusal through ResponseError before it decodes. Discovery reads the group lists, then
 * one document per group version, and keeps a successful outcome in the client. Paging is left to
 * the caller, who passes the returned token back in ListOptions.
 */
#include "kube/api_client.h"

#include <algorithm>

#include "kube/api_errors.h"
#include "kube/http_client.h"
#include "kube/json_util.h"
#include "kube/page_decoder.h"
#include "util/percent_encoding.h"

namespace cbp::kube {
namespace {

constexpr const char* kAcceptJson = "application/json";
constexpr const char* kAcceptDiscovery = "application/json, */*";
// The plain application/json at the end lets a server without the metadata-only form answer with
// full objects, which ListMetadataObjects then cuts down to the same members.
constexpr const char* kAcceptMetadataList =
    "application/json;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1,application/json";
constexpr const char* kAcceptMetadata =
    "application/json;as=PartialObjectMetadata;g=meta.k8s.io;v=v1,application/json";
constexpr const char* kJsonPatch = "application/json-patch+json";
constexpr const char* kMergePatch = "application/merge-patch+json";

// The items and the continue token of a decoded list; with
// `metadataOnly`, each item is its "metadata" member alone.
Result<ObjectPage> PageOfList(nlohmann::json list, bool metadataOnly) {
  // On a value that is no object, find gives end() rather than throwing, so the lookup may stand
  // before the is_object check. An absent or null "items" is taken as an empty page; any other
  // type that is not an array fails.
  const auto items = list.find("items");
  if (!list.is_object() || (items != list.end() && !items->is_array() && !items->is_null())) {
    return Fail(Errorf("decoding list: the answer is not a list of objects"));
  }
  ObjectPage page;
  if (items != list.end() && items->is_array()) {
    for (auto& item : *items) {
      if (!item.is_object()) return Fail(Errorf("decoding list: an item is not a JSON object"));
      if (!metadataOnly) {
        page.Items.push_back(std::move(item));
        continue;
      }
      auto meta = item.find("metadata");
      if (meta == item.end() || !meta->is_object()) return Fail(Errorf("decoding list: an item has no metadata"));
      page.Items.push_back(std::move(*meta));
    }
  }
  if (const auto meta = list.find("metadata"); meta != list.end() && meta->is_object()) {
    if (const auto next = meta->find("continue"); next != meta->end() && next->is_string()) {
      page.Continue = next->get<std::string>();
    }
  }
  return page;
}

// The problems of `s` as one segment of a request path.
std::vector<std::string> PathSegmentErrors(std::string_view s) {
  // Dot segments are steps in a path, not names: URL normalization could drop them and the request
  // would reach another resource.
  if (s == "." || s == "..") return {Sprintf("may not be '%s'", s)};
  std::vector<std::string> errs;
  // A slash would split the name in two: "a/b" as an object name would address subresource b of a.
  // An empty string passes here, so the caller checks for it where a value is required.
  if (s.find('/') != std::string_view::npos) errs.push_back("may not contain '/'");
  if (s.find('%') != std::string_view::npos) errs.push_back("may not contain '%'");
  return errs;
}

// The path of a resource, a namespace's resource or one object.
Result<std::string> ResourcePath(const GroupVersionResource& gvr, std::string_view ns,
                                 std::string_view name, bool named) {
  // Version and resource are required, while an empty group means the core group and an empty
  // namespace means no namespace segment, so neither of those fails.
  if (gvr.Version.empty()) return Fail(Errorf("invalid resource %q: the version is empty", gvr));
  if (gvr.Resource.empty()) return Fail(Errorf("invalid resource %q: the resource is empty", gvr));
  for (std::string_view part : {std::string_view(gvr.Group), std::string_view(gvr.Version),
                                std::string_view(gvr.Resource)}) {
    if (auto errs = PathSegmentErrors(part); !errs.empty()) {
      return Fail(Errorf("invalid resource %q: %v", gvr, errs));
    }
  }
  if (auto errs = PathSegmentErrors(ns); !errs.empty()) {
    return Fail(Errorf("invalid namespace %q: %v", ns, errs));
  }
  // Lists and creates pass `named` as false. For a call on one object an empty name has to fail,
  // as the path would otherwise stop at the collection, which for a delete means more than one
  // object.
  if (named) {
    if (name.empty()) return Fail(Errorf("resource name may not be empty"));
    if (auto errs = PathSegmentErrors(name); !errs.empty()) {
      return Fail(Errorf("invalid resource name %q: %v", name, errs));
    }
  }
  // The core group lives under /api and named groups under /apis. Group apps, version v1,
  // namespace prod, resource deployments and name web give
  // /apis/apps/v1/namespaces/prod/deployments/web; the core group with resource pods and no
  // namespace gives /api/v1/pods.
  std::string path = gvr.Group.empty() ? "/api/" : "/apis/";
  if (!gvr.Group.empty()) {
    AppendPercentEncoded(path, gvr.Group, UrlPart::kPathSegment);
    path += '/';
  }
  AppendPercentEncoded(path, gvr.Version, UrlPart::kPathSegment);
  if (!ns.empty()) {
    path += "/namespaces/";
    AppendPercentEncoded(path, ns, UrlPart::kPathSegment);
  }
  path += '/';
  AppendPercentEncoded(path, gvr.Resource, UrlPart::kPathSegment);
  if (named) {
    path += '/';
    AppendPercentEncoded(path, name, UrlPart::kPathSegment);
  }
  return path;
}

// The query of a list request; keys in sorted order.
std::string ListQuery(const ListOptions& options) {
  std::string q;
  // The first pair opens the query with '?' and later ones follow with '&': a selector of tier and
  // a limit of 500 give ?labelSelector=tier&limit=500. Default options give an empty string, which
  // leaves the path as it is. Keys go in raw, values encoded.
  auto add = [&q](const char* key, std::string_view value) {
    q += q.empty() ? '?' : '&';
    q += key;
    q += '=';
    AppendPercentEncoded(q, value, UrlPart::kQuery);
  };
  if (!options.Continue.empty()) add("continue", options.Continue);
  if (!options.LabelSelector.empty()) add("labelSelector", options.LabelSelector);
  if (options.Limit > 0) add("limit", std::to_string(options.Limit));
  return q;
}

// The object of a successful answer.
Result<nlohmann::json> DecodeObject(const HttpResponse& response) {
  auto object = ParseJson(response.Body);
  if (!object) return Fail(Wrapf(object.error(), "decoding object"));
  if (!object->is_object()) return Fail(Errorf("decoding object: the answer is not a JSON object"));
  return std::move(*object);
}

// Sends a write and decodes the object the server answers; `info` names
// the write in the texts of answers without a Status.
Result<nlohmann::json> WriteObject(HttpClient& http, const HttpRequest& request,
                                   const RequestInfo& info) {
  // A transport failure goes up unchanged, a refusal becomes a ResponseError, and only a success
  // is decoded. A decoding error thus comes after the server accepted the write, so a failed call
  // alone does not show that nothing changed.
  auto response = http.Send(request);
  if (!response) return Fail(response.error());
  if (!IsSuccessStatus(response->Status)) return Fail(ResponseError(*response, info));
  return DecodeObject(*response);
}

}  // namespace

Result<ObjectPage> ApiClient::ListMetadataObjects(const GroupVersionResource& gvr,
                                                  std::string_view ns, const ListOptions& options,
                                                  std::string_view annotationPrefix) {
  auto response = GetMetadataList(gvr, ns, options);
  if (!response) return Fail(response.error());
  // Of each item (its members at depth 3) only "metadata"; of that (depth
  // 4) the members named below; of its annotations (depth 5) those asked for.
  std::string itemMember, metaMember;
  // The parser calls this for its events, with the root object's own keys at depth 1; returning
  // false for a key drops that key and its value. Other events are let through, since whatever
  // lies under a dropped key goes with it.
  auto keep = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event != nlohmann::json::parse_event_t::key || depth < 3) return true;
    const auto& key = parsed.get_ref<const std::string&>();
    if (depth == 3) {
      // Remembered because keys of other members also arrive at depth 4: a "name" inside spec must
      // not be judged as one of metadata.
      itemMember = key;
      return key == "metadata";
    }
    if (depth == 4 && itemMember == "metadata") {
      metaMember = key;
      // An empty prefix drops the annotations as a whole; without that test every annotation would
      // be kept below, since starts_with is true for an empty prefix.
      return key == "name" || key == "namespace" || key == "uid" || key == "resourceVersion" ||
             key == "labels" || key == "ownerReferences" ||
             (key == "annotations" && !annotationPrefix.empty());
    }
    if (depth == 5 && itemMember == "metadata" && metaMember == "annotations") {
      // With prefix "backup/", "backup/time" stays and "owner" goes. Labels also have their keys
      // at depth 5, which is why metaMember is tested.
      return key.starts_with(annotationPrefix);
    }
    return true;
  };
  auto list = ParseJson(response->Body, keep);
  // The body is given back after parsing, since the parser reads from it, and before the error
  // check, so that a failed decode returns the buffer too.
  http_->Recycle(std::move(response->Body));
  if (!list) return Fail(Wrapf(list.error(), "decoding list"));
  return PageOfList(std::move(*list), /*metadataOnly=*/true);
}

ApiClient::ApiClient(std::unique_ptr<HttpClient> http)
    : http_(std::move(http)), decoder_(std::make_unique<PageDecoder>()) {}

// Defined here because the header only declares HttpClient and PageDecoder, and unique_ptr needs
// the complete types to delete them.
ApiClient::~ApiClient() = default;

Result<std::unique_ptr<ApiClient>> ApiClient::New(const ClientConfig& config) {
  auto http = HttpClient::New(config);
  if (!http) return Fail(http.error());
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<ApiClient>(new ApiClient(std::move(*http)));
}

long ApiClient::RequestCount() const { return http_->RequestCount(); }

void ApiClient::KeepNoConnection() { http_->SetKeepsConnection(false); }

// Only a success is stored, so a call after a failure asks the server again. The caller gets a
// copy and cannot alter the stored lists.
Result<std::vector<APIResourceList>> ApiClient::ServerPreferredResources() {
  if (!discovered_) {
    auto fetched = FetchServerPreferredResources();
    if (!fetched) return Fail(fetched.error());
    discovered_ = std::move(*fetched);
  }
  return *discovered_;
}

// Walks the preferred lists, skipping those whose group version does not parse, and returns the
// first match; an empty group finds core resources. It rests on strict discovery, so a failing
// group version fails this call even when the resource belongs to another group.
Result<GroupVersionResource> ApiClient::PreferredResource(std::string_view group,
                                                          std::string_view resource) {
  Result<std::vector<APIResourceList>> lists = ServerPreferredResources();
  if (!lists) return Fail(lists.error());
  for (const APIResourceList& list : *lists) {
    Result<GroupVersion> gv = ParseGroupVersion(list.GroupVersion);
    if (!gv || gv->Group != group) continue;
    for (const APIResource& served : list.Resources) {
      if (served.Name == resource) return GroupVersionResource{gv->Group, gv->Version, served.Name};
    }
  }
  return Fail(Errorf("the server does not serve %s.%s", resource, group));
}

// Keeps two levels of failure apart: when a group list cannot be read, the whole fetch fails, as
// what is missing would be unknown; when one version's document cannot be read, its text goes into
// `failures` and the loop carries on. The callers decide how strict to be about those.
Status ApiClient::FetchDiscoveryDocuments(std::vector<APIGroup>& groups,
                                          std::map<std::string, APIResourceList>& documents,
                                          std::map<std::string, std::string>& failures) {
  // The core group: /api lists its versions, the first one preferred. A
  // server that hides /api or /apis (404, 403) simply has no such groups.
  {
    auto response = http_->Get("/api", kAcceptDiscovery);
    if (!response) return Fail(response.error());
    if (IsSuccessStatus(response->Status)) {
      auto versions = DecodeAPIVersions(response->Body);
      if (!versions) return Fail(versions.error());
      if (!versions->empty()) {
        APIGroup core;
        // Core versions have no group part, so the group version and the version are the same
        // string, such as "v1". The group's name stays empty, which selects the /api path below.
        for (const auto& v : *versions) core.Versions.push_back({v, v});
        core.PreferredVersion = versions->front();
        groups.push_back(std::move(core));
      }
    } else if (response->Status != 404 && response->Status != 403) {
      return Fail(ResponseError(*response, RequestInfo{}));
    }
  }
  {
    auto response = http_->Get("/apis", kAcceptDiscovery);
    if (!response) return Fail(response.error());
    if (IsSuccessStatus(response->Status)) {
      auto named = DecodeAPIGroupList(response->Body);
      if (!named) return Fail(named.error());
      for (auto& g : *named) groups.push_back(std::move(g));
    } else if (response->Status != 404 && response->Status != 403) {
      return Fail(ResponseError(*response, RequestInfo{}));
    }
  }

  for (const APIGroup& group : groups) {
    for (const APIGroupVersion& version : group.Versions) {
      const std::string path =
          group.Name.empty() ? "/api/" + version.Version : "/apis/" + version.GroupVersion;
      auto response = http_->Get(path, kAcceptDiscovery);
      if (!response) {
        failures[version.GroupVersion] = response.error().Text();
        continue;
      }
      if (!IsSuccessStatus(response->Status)) {
        // An old server may answer 404 for the core version: it serves nothing there.
        if (group.Name.empty() && version.Version == "v1" && response->Status == 404) {
          // Stored as an empty document rather than a failure, so a missing core v1 neither fails
          // strict discovery nor puts the core group among the failed ones.
          documents[version.GroupVersion] = APIResourceList{version.GroupVersion, {}};
          continue;
        }
        failures[version.GroupVersion] = ResponseError(*response, RequestInfo{}).Text();
        continue;
      }
      auto list = DecodeAPIResourceList(response->Body);
      if (!list) {
        failures[version.GroupVersion] = list.error().Text();
        continue;
      }
      documents[version.GroupVersion] = std::move(*list);
    }
  }
  return {};
}

Result<std::vector<APIResourceList>> ApiClient::FetchServerPreferredResources() {
  std::vector<APIGroup> groups;
  std::map<std::string, APIResourceList> documents;
  std::map<std::string, std::string> failures;
  if (Status fetched = FetchDiscoveryDocuments(groups, documents, failures); !fetched) {
    return Fail(fetched.error());
  }
  // A single failed version voids the call. The map is ordered, so the text lists the versions
  // sorted, such as "apps/v1: why, batch/v1: why".
  if (!failures.empty()) {
    std::string joined;
    for (const auto& [groupVersion, why] : failures) {
      if (!joined.empty()) joined += ", ";
      joined += groupVersion + ": " + why;
    }
    return Fail(Errorf("unable to retrieve the complete list of server APIs: %s", joined));
  }
  return SelectPreferredResources(groups, documents);
}

// Has a cache of its own, so a client asked for both strict and partial discovery reads the
// documents twice.
Result<PartialDiscovery> ApiClient::ServerPreferredResourcesPartial() {
  if (discoveredPartial_) return *discoveredPartial_;
  std::vector<APIGroup> groups;
  std::map<std::string, APIResourceList> documents;
  std::map<std::string, std::string> failures;
  if (Status fetched = FetchDiscoveryDocuments(groups, documents, failures); !fetched) {
    return Fail(fetched.error());
  }
  PartialDiscovery found;
  std::vector<APIGroup> answered;
  for (APIGroup& group : groups) {
    std::string why;
    for (const APIGroupVersion& version : group.Versions) {
      // One failed version is enough to leave out the group: if batch/v1 answers and batch/v1beta1
      // fails, batch goes into FailedGroups with the text of the second.
      const auto failed = failures.find(version.GroupVersion);
      if (failed == failures.end()) continue;
      if (!why.empty()) why += ", ";
      why += version.GroupVersion + ": " + failed->second;
    }
    if (why.empty()) {
      answered.push_back(std::move(group));
    } else {
      found.FailedGroups[group.Name] = std::move(why);
    }
  }
  // The documents still hold the versions that did answer in failed groups; passing only the
  // answered groups keeps those out of the selection.
  found.Lists = SelectPreferredResources(answered, documents);
  discoveredPartial_ = found;
  return found;
}

// Shared by the three metadata lists, which differ in how they decode the body. A refused page
// becomes an error here, so they can treat what they get as a list.
Result<HttpResponse> ApiClient::GetMetadataList(const GroupVersionResource& gvr, std::string_view ns,
                                                const ListOptions& options) {
  auto path = ResourcePath(gvr, ns, "", false);
  if (!path) return Fail(path.error());
  auto response = http_->Get(*path + ListQuery(options), kAcceptMetadataList);
  if (!response) return Fail(response.error());
  if (!IsSuccessStatus(response->Status)) {
    return Fail(ResponseError(*response, RequestInfo{"get", gvr.GR(), ""}));
  }
  return response;
}

Result<MetadataPage> ApiClient::ListMetadata(const GroupVersionResource& gvr, std::string_view ns,
                                             const ListOptions& options) {
  auto response = GetMetadataList(gvr, ns, options);
  if (!response) return Fail(response.error());
  MetadataPage page;
  Status decoded = decoder_->DecodeMetadataList(response->Body, page);
  http_->Recycle(std::move(response->Body));
  if (!decoded) return Fail(decoded.error());
  return page;
}

Result<std::string> ApiClient::ListMetadataRecords(const GroupVersionResource& gvr,
                                                   std::string_view ns, const ListOptions& options,
                                                   RecordStore& out) {
  auto response = GetMetadataList(gvr, ns, options);
  if (!response) return Fail(response.error());
  std::string continueToken;
  Status decoded = decoder_->DecodeMetadataRecords(response->Body, out, continueToken);
  http_->Recycle(std::move(response->Body));
  if (!decoded) return Fail(decoded.error());
  return continueToken;
}

Result<ObjectMeta> ApiClient::GetMetadata(const GroupVersionResource& gvr, std::string_view ns,
                                          std::string_view name) {
  auto path = ResourcePath(gvr, ns, name, true);
  if (!path) return Fail(path.error());
  auto response = http_->Get(*path, kAcceptMetadata);
  if (!response) return Fail(response.error());
  if (!IsSuccessStatus(response->Status)) {
    return Fail(ResponseError(*response, RequestInfo{"get", gvr.GR(), std::string(name)}));
  }
  return decoder_->DecodeObjectMetadata(response->Body);
}

Result<nlohmann::json> ApiClient::Get(const GroupVersionResource& gvr, std::string_view ns,
                                      std::string_view name) {
  auto path = ResourcePath(gvr, ns, name, true);
  if (!path) return Fail(path.error());
  auto response = http_->Get(*path, kAcceptJson);
  if (!response) return Fail(response.error());
  if (!IsSuccessStatus(response->Status)) {
    return Fail(ResponseError(*response, RequestInfo{"get", gvr.GR(), std::string(name)}));
  }
  return DecodeObject(*response);
}

namespace {

// A PATCH of one object with `body`; `suffix` (a subresource such as "/status",
// or a query such as "?dryRun=All") follows the object's path.
Result<HttpRequest> PatchRequest(const GroupVersionResource& gvr, std::string_view ns, std::string_view name,
                                 PatchType type, std::string_view body, std::string_view suffix) {
  // The suffix is appended as it stands, without encoding, so it must already be valid in a URL.
  // For an object web, "/status" makes the path end in web/status, while "?dryRun=All" starts the
  // query.
  auto path = ResourcePath(gvr, ns, name, true);
  if (!path) return Fail(path.error());
  return HttpRequest{
      .Method = HttpMethod::kPatch,
      .PathAndQuery = *path + std::string(suffix),
      .Accept = kAcceptJson,
      .Body = RequestBody{type == PatchType::kJson ? kJsonPatch : kMergePatch, std::string(body)}};
}

}  // namespace

Result<nlohmann::json> ApiClient::Patch(const GroupVersionResource& gvr, std::string_view ns,
                                        std::string_view name, PatchType type,
                                        std::string_view body) {
  Result<HttpRequest> request = PatchRequest(gvr, ns, name, type, body, "");
  if (!request) return Fail(request.error());
  return WriteObject(*http_, *request, RequestInfo{"patch", gvr.GR(), std::string(name)});
}

Result<nlohmann::json> ApiClient::PatchStatus(const GroupVersionResource& gvr, std::string_view ns,
                                              std::string_view name, PatchType type,
                                              std::string_view body) {
  Result<HttpRequest> request = PatchRequest(gvr, ns, name, type, body, "/status");
  if (!request) return Fail(request.error());
  return WriteObject(*http_, *request, RequestInfo{"patch", gvr.GR(), std::string(name)});
}

Status ApiClient::DryRunPatch(const GroupVersionResource& gvr, std::string_view ns, std::string_view name,
                              PatchType type, std::string_view body) {
  Result<HttpRequest> request = PatchRequest(gvr, ns, name, type, body, "?dryRun=All");
  if (!request) return Fail(request.error());
  // The object answered is decoded and dropped: the caller only needs the verdict. An answer that
  // cannot be decoded counts as a failure.
  Result<nlohmann::json> answered = WriteObject(*http_, *request, RequestInfo{"patch", gvr.GR(), std::string(name)});
  if (!answered) return Fail(answered.error());
  return {};
}

Result<nlohmann::json> ApiClient::Create(const GroupVersionResource& gvr, std::string_view ns,
                                         const nlohmann::json& object) {
  if (!object.is_object()) return Fail(Errorf("creating %s: the object is not a JSON object", gvr.GR().String()));
  auto path = ResourcePath(gvr, ns, "", false);
  if (!path) return Fail(path.error());
  // Read only for the error text. An object created with generateName has no name yet, so this
  // stays empty and the text leaves it out.
  std::string name;
  if (const auto meta = object.find("metadata"); meta != object.end() && meta->is_object()) {
    if (const auto n = meta->find("name"); n != meta->end() && n->is_string()) name = n->get<std::string>();
  }
  // Invalid UTF-8 in a string becomes U+FFFD instead of failing the dump.
  HttpRequest request{
      .Method = HttpMethod::kPost,
      .PathAndQuery = std::move(*path),
      .Accept = kAcceptJson,
      .Body = RequestBody{kAcceptJson,
                          object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}};
  return WriteObject(*http_, request, RequestInfo{"post", gvr.GR(), std::move(name)});
}

Status ApiClient::Delete(const GroupVersionResource& gvr, std::string_view ns,
                         std::string_view name) {
  auto path = ResourcePath(gvr, ns, name, true);
  if (!path) return Fail(path.error());
  auto response = http_->Send(
      HttpRequest{.Method = HttpMethod::kDelete, .PathAndQuery = std::move(*path), .Accept = kAcceptJson});
  if (!response) return Fail(response.error());
  if (!IsSuccessStatus(response->Status)) {
    return Fail(ResponseError(*response, RequestInfo{"delete", gvr.GR(), std::string(name)}));
  }
  // The body is not decoded, since the server may answer with either a Status or the deleted
  // object.
  return {};
}

Result<ObjectPage> ApiClient::List(const GroupVersionResource& gvr, std::string_view ns,
                                   const ListOptions& options,
                                   std::span<const std::string_view> members) {
  auto path = ResourcePath(gvr, ns, "", false);
  if (!path) return Fail(path.error());
  auto response = http_->Get(*path + ListQuery(options), kAcceptJson);
  if (!response) return Fail(response.error());
  if (!IsSuccessStatus(response->Status)) {
    return Fail(ResponseError(*response, RequestInfo{"get", gvr.GR(), ""}));
  }
  // Of each item (an object in the root's "items": its members are at
  // depth 3, those of its metadata at depth 4) only what is asked for.
  std::string member;  // the item member being read
  auto keep = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event != nlohmann::json::parse_event_t::key || depth < 3) return true;
    if (depth == 3) {
      member = parsed.get<std::string>();
      // With members {"spec"}, spec stays whole, metadata is cut to three members, and status,
      // kind and the rest go. Metadata is kept even when the caller does not list it.
      return member == "metadata" ||
             std::find(members.begin(), members.end(), member) != members.end();
    }
    if (depth == 4 && member == "metadata") {
      const auto& key = parsed.get_ref<const std::string&>();
      return key == "name" || key == "namespace" || key == "uid";
    }
    return true;
  };
  // Without members the parser runs with no filter, and the objects come back whole, metadata
  // included.
  auto list = members.empty() ? ParseJson(response->Body) : ParseJson(response->Body, keep);
  http_->Recycle(std::move(response->Body));
  if (!list) return Fail(Wrapf(list.error(), "decoding list"));
  return PageOfList(std::move(*list), /*metadataOnly=*/false);
}

Result<std::vector<StringPairs>> ApiClient::ListConfigMapData(std::string_view ns,
                                                              std::string_view labelSelector) {
  const GroupVersionResource configMaps{"", "v1", "configmaps"};
  auto path = ResourcePath(configMaps, ns, "", false);
  if (!path) return Fail(path.error());
  // Limit and Continue stay at their defaults, so the server is asked for the whole list in one
  // answer and no token has to be followed.
  ListOptions options;
  options.LabelSelector = std::string(labelSelector);
  auto response = http_->Get(*path + ListQuery(options), kAcceptJson);
  if (!response) return Fail(response.error());
  if (!IsSuccessStatus(response->Status)) {
    return Fail(ResponseError(*response, RequestInfo{"get", configMaps.GR(), ""}));
  }
  return decoder_->DecodeConfigMapData(response->Body);
}

}  // namespace cbp::kube
