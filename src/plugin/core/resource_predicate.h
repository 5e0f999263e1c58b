// Decides which API resources are eligible for a backup: those that
// support every required verb and belong to one of the wanted groups.
#pragma once

#include <string>
#include <vector>

#include "kube/api_client.h"
#include "plugin/framework/logger.h"

namespace cbp::core {

class ResourcePredicate {
 public:
  // A predicate over the groups ending in one of `resourceSuffixes` (every
  // group when empty), requiring the verbs list, create, get and delete.
  ResourcePredicate(FieldLogger logger, std::vector<std::string> resourceSuffixes);

  // Whether the resource `resource` of the group version `groupVersion` is
  // eligible. Logs why a resource lacking verbs is skipped.
  bool Match(const std::string& groupVersion, const kube::APIResource& resource) const;

  // Names what the predicate accepts: equal keys, equal predicates.
  std::string Key() const;

 private:
  FieldLogger logger_;
  std::vector<std::string> verbsPredicate_;
  std::vector<std::string> resourceSuffixes_;
};

// Keeps, in each list, the resources `predicate` accepts (in order) and
// drops lists left empty.
std::vector<kube::APIResourceList> FilterResources(const std::vector<kube::APIResourceList>& lists,
                                                   const ResourcePredicate& predicate);

}  // namespace cbp::core
