// Lists the eligible objects of one namespace: every object of every API
// resource (in its server-preferred version) that a predicate accepts, in
// metadata-only form, page by page.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kube/api_client.h"
#include "kube/client_config.h"
#include "plugin/action/resource_predicate.h"
#include "plugin/framework/logger.h"

namespace cbp::action {

// Options of ListResources: the predicate is optional.
struct ListResourceOption {
  const ResourcePredicate* Predicate = nullptr;
  // Called after each resource is listed: its group-resource, the number
  // of resources listed so far and the number to list.
  std::function<void(const std::string&, std::size_t, std::size_t)> Progress;
  // Lists only the namespaced resources (of the namespace given).
  bool NamespacedOnly = false;
};

class Discoverer {
 public:
  // A discoverer whose discovery, metadata-only and generic clients all
  // share `connection` (one keep-alive connection for the whole call).
  explicit Discoverer(std::shared_ptr<kube::APIClient> connection)
      : client_(std::move(connection)) {}

  // Lists the eligible objects of `ns` (cluster-scoped resources across the
  // cluster). Every record carries the API version and kind of its resource.
  Result<std::vector<kube::ObjectMeta>> ListResources(const FieldLogger& logger,
                                                      const std::string& ns,
                                                      const ListResourceOption& option);

  // Every whole object of `gvr` in `ns`, page by page.
  Result<std::vector<nlohmann::json>> ListObjects(const kube::GroupVersionResource& gvr,
                                                  const std::string& ns);

  // The client behind the three roles; used directly by the collector's
  // infrastructure steps.
  kube::APIClient& DiscoveryClient() { return *client_; }
  kube::APIClient& MetaClient() { return *client_; }
  kube::APIClient& DynamicClient() { return *client_; }

 private:
  // All objects of one resource, appended to `out`.
  Status listSpecificResources(const FieldLogger& logger, const std::string& ns,
                               const kube::GroupVersionResource& gvr,
                               const kube::GroupVersionKind& gvk,
                               std::vector<kube::ObjectMeta>& out);

  std::shared_ptr<kube::APIClient> client_;
};

// Makes a discoverer with its own connection from the configuration; the
// client's error is returned unchanged.
Result<std::unique_ptr<Discoverer>> NewDiscoverer(const kube::ClientConfig& config);

// Page size of every metadata-only list.
inline constexpr long long kListPageSize = 100;

}  // namespace cbp::action
