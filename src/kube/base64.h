// Standard base64 (with padding), as the data fields of kubeconfig files use.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace cbp::kube {

// Decodes `text`; line breaks are ignored. Fails with
// "illegal base64 data at input byte N" and never echoes the input.
Result<std::string> DecodeBase64(std::string_view text);

// Encodes `data` with padding.
std::string EncodeBase64(std::string_view data);

}  // namespace cbp::kube
