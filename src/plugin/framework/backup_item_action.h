// What a backup item action offers the host, and the records that cross
// between actions and the framework.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "util/error.h"

namespace cbp {

// Names one Kubernetes object: group-resource, namespace and name.
struct ResourceIdentifier {
  std::string Group;      // API group; empty for the core group
  std::string Resource;   // plural, lower case
  std::string Namespace;  // empty for cluster-scoped objects
  std::string Name;
  // "resource.group", or the resource alone for the core group.
  std::string GroupResource() const { return Group.empty() ? Resource : Resource + "." + Group; }
  bool operator==(const ResourceIdentifier&) const = default;
  auto operator<=>(const ResourceIdentifier&) const = default;
};

// Which items an action applies to.
struct ResourceSelector {
  std::vector<std::string> IncludedNamespaces;
  std::vector<std::string> ExcludedNamespaces;
  std::vector<std::string> IncludedResources;
  std::vector<std::string> ExcludedResources;
  std::string LabelSelector;
  bool operator==(const ResourceSelector&) const = default;
};

// The result of one Execute: the item to store and what to back up with it.
struct ExecuteOutput {
  nlohmann::json UpdatedItem;
  std::vector<ResourceIdentifier> AdditionalItems;
};

// A version-1 backup item action. Implementations are shared by all calls
// of the process and must allow concurrent Execute calls.
class BackupItemAction {
 public:
  virtual ~BackupItemAction() = default;
  // The items this action applies to.
  virtual Result<ResourceSelector> AppliesTo() = 0;
  // Processes one item of a backup; `backup` is the backup record.
  virtual Result<ExecuteOutput> Execute(const nlohmann::json& item, const nlohmann::json& backup) = 0;
};

}  // namespace cbp
