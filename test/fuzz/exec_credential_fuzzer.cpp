// What a credential plugin prints on its standard output, decoded as an
// ExecCredential of either API version a plugin may be configured with.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kube/exec_config.h"
#include "kube/exec_credential.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  (void)cbp::kube::ParseExecCredential(output, cbp::kube::kExecAPIVersionV1);
  (void)cbp::kube::ParseExecCredential(output, cbp::kube::kExecAPIVersionV1Beta1);
  return 0;
}
