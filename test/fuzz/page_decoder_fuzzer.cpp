// API answers decoded by the page decoder: the bytes as a metadata list
// page, as one object's metadata and as a list of ConfigMaps. One decoder
// serves every input, as one serves every page of a listing, so buffers
// kept from a larger earlier answer are exercised too.
//
// Checked beyond "no crash": each decode leaves the body's content as it was,
// and the metadata list decoder agrees with a second JSON parser on what is
// JSON and on the names, labels, owners and continue token of an accepted
// page (support/metadata_list_check.h, shared with the decoder's unit test).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "kube/page_decoder.h"
#include "support/metadata_list_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using cbp::fuzz::Broken;
  static cbp::kube::PageDecoder decoder;
  const std::string original(reinterpret_cast<const char*>(data), size);

  std::string list = original;
  cbp::kube::MetadataPage page;
  const cbp::Status decoded = decoder.DecodeMetadataList(list, page);
  if (list != original) Broken("DecodeMetadataList changed the body");
  const std::string differs = cbp::testing::MetadataListDisagreement(original, decoded, page);
  if (!differs.empty()) Broken(("DecodeMetadataList against a second parser: " + differs).c_str());

  std::string object = original;
  (void)decoder.DecodeObjectMetadata(object);
  if (object != original) Broken("DecodeObjectMetadata changed the body");

  std::string configMaps = original;
  (void)decoder.DecodeConfigMapData(configMaps);
  if (configMaps != original) Broken("DecodeConfigMapData changed the body");
  return 0;
}
