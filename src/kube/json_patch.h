// Building JSON patches (a list of operations on paths into an object) for
// writes that must not overwrite a change made by someone else.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace cbp::kube {

// The patch text of `operations` (an array of operations; a single
// operation object is taken as one, null as none) with a test of
// metadata.resourceVersion against `resourceVersion` first: the server then
// refuses the whole patch (422) when the object changed since it was read
// at that version. Invalid UTF-8 in a string becomes U+FFFD.
std::string GuardedJsonPatch(std::string_view resourceVersion, const nlohmann::json& operations);

// `key` as one reference token of a JSON pointer ("~" becomes "~0", "/"
// becomes "~1"), for label and annotation keys in patch paths:
// "/metadata/labels/" + JsonPointerEscape("cluster.x-k8s.io/cluster-name").
std::string JsonPointerEscape(std::string_view key);

}  // namespace cbp::kube
