// What the restore action reads back from outside: the operation IDs the
// host hands to Progress and Cancel, and the owner lists that restored
// objects carry in an annotation. The first byte chooses which.
//
// Checked beyond "no crash": whatever decodes encodes again into a text
// that decodes to the same value, and an ID stays within its bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "plugin/restore/owner_links.h"
#include "plugin/restore/restore_operation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using cbp::fuzz::Broken;
  using namespace cbp::restore;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto op = DecodeOperationID(text);
    if (!op) return 0;
    auto id = EncodeOperationID(*op);
    if (!id) Broken("a decoded operation does not encode");
    if (id->size() > kMaxOperationIDBytes) Broken("an encoded ID is longer than its bound");
    auto again = DecodeOperationID(*id);
    if (!again || !(*again == *op)) Broken("an encoded ID decodes to another operation");
  } else {
    auto owners = DecodeOwnersAnnotation(text);
    if (!owners) return 0;
    auto again = DecodeOwnersAnnotation(EncodeOwnersAnnotation(*owners));
    if (!again || *again != *owners) Broken("an encoded owner list decodes to other owners");
  }
  return 0;
}
