// The discovery documents, generated once from the resource table.
#pragma once

#include <set>
#include <string>
#include <unordered_map>

#include "fake_apiserver/resource_table.h"

namespace cbp::fake {

// Renders every discovery document, keyed by request path: /version, /api,
// /apis, /api/v1, /apis/GROUP and /apis/GROUP/VERSION. Groups appear in the
// order of their first row, a group's versions in the order rows name them,
// and a group's preferred version is the preferred version of its first
// row. `serverAddress` ("127.0.0.1:PORT") is published in /api. Rows whose
// id is in `removed` are left out as if the table had none of them: a
// version or group left without resources is not published either.
std::unordered_map<std::string, std::string> RenderDiscovery(const ResourceTable& table,
                                                             const std::string& serverAddress,
                                                             const std::set<int>& removed = {});

}  // namespace cbp::fake
