// Plain string rules that turn an object's API version and kind into the
// group and resource that identify it.
#pragma once

#include <string>
#include <string_view>

#include "kube/group_version.h"
#include "kube/object_meta.h"
#include "kube/record_store.h"
#include "plugin/framework/backup_item_action.h"

namespace cbp::action {

// The resource of a kind: lower-cased; "endpoints" kinds unchanged, a final
// "s" gains "es", a final "y" becomes "ies", anything else gains "s". An
// empty kind gives an empty group, version and resource.
kube::GroupVersionResource KindToResource(std::string_view group, std::string_view version,
                                          std::string_view kind);

// The identifier of a listed record (a malformed API version counts as an
// empty group and version).
ResourceIdentifier ToResourceIdentifier(const kube::ObjectMeta& record);
ResourceIdentifier ToResourceIdentifier(const kube::ObjectRecord& record);

// "Kind.group, namespace/name, uid": how log lines and errors name an object.
std::string ResourceIdentity(const kube::ObjectMeta& record);
std::string ResourceIdentity(const kube::ObjectRecord& record);

}  // namespace cbp::action
