/*
 * Builds patch text that opens with a version test, and escapes object keys for use in the paths
 * of the operations after it.
 */
#include "kube/json_patch.h"

namespace cbp::kube {

std::string GuardedJsonPatch(std::string_view resourceVersion, const nlohmann::json& operations) {
  nlohmann::json patch = nlohmann::json::array();
  patch.push_back({{"op", "test"},
                   {"path", "/metadata/resourceVersion"},
                   {"value", std::string(resourceVersion)}});
  if (operations.is_array()) {
    // Copied one by one: pushing the array itself would nest it as a single element.
    for (const auto& operation : operations) patch.push_back(operation);
  } else if (!operations.is_null()) {
    patch.push_back(operations);
  }
  return patch.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string JsonPointerEscape(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  // One pass, so the "~" of an escape is not escaped again: "a/b~c" gives "a~1b~0c".
  for (const char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace cbp::kube
