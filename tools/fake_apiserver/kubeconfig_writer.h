// Writing a kubeconfig file that reaches a fake server.
#pragma once

#include <string>

#include "util/error.h"

namespace cbp::fake {

// What the kubeconfig holds; empty fields are left out.
struct KubeconfigContent {
  std::string server;  // URL
  std::string caPem;
  std::string token;
  std::string clientCertPem, clientKeyPem;
  std::string ns;  // the context's namespace
};

// Writes `content` to `path` as a single-context kubeconfig. The file holds
// credentials, so it is created with mode 0600 and replaces any previous
// file atomically (written beside it, then renamed).
Status WriteKubeconfigFile(const std::string& path, const KubeconfigContent& content);

}  // namespace cbp::fake
