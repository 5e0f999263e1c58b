// How an object's API version and kind become the group and resource that
// identify it: the resource is the one discovery serves (the one a record
// was listed from), and a plain string rule only for a kind that discovery
// does not serve.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kube/discovery.h"
#include "kube/group_version.h"
#include "kube/object_meta.h"
#include "kube/record_store.h"
#include "plugin/framework/backup_item_action.h"

namespace cbp::core {

// The rule for a kind that discovery does not serve: lower-cased;
// "endpoints" kinds unchanged, a final "s" gains "es", a final "y" becomes
// "ies", anything else gains "s". An empty kind gives an empty group,
// version and resource.
kube::GroupVersionResource KindToResource(std::string_view group, std::string_view version,
                                          std::string_view kind);

// The resource `served` (discovery's resource lists) names for `kind` of
// `group`, in `version`: the first such in discovery's order, else
// KindToResource's.
kube::GroupVersionResource ServedResource(const std::vector<kube::APIResourceList>& served,
                                          std::string_view group, std::string_view version,
                                          std::string_view kind);

// The identifier of a record: its group, the resource it was listed or
// read from (KindToResource's for a record that names none), its namespace
// and name. A malformed API version counts as an empty group and version.
ResourceIdentifier ToResourceIdentifier(const kube::ObjectMeta& record);
ResourceIdentifier ToResourceIdentifier(const kube::ObjectRecord& record);

// "Kind.group, namespace/name, uid": how log lines and errors name an object.
std::string ResourceIdentity(const kube::ObjectMeta& record);
std::string ResourceIdentity(const kube::ObjectRecord& record);

}  // namespace cbp::core
