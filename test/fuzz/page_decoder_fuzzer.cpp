// API answers decoded by the page decoder: the bytes as a metadata list
// page, as one object's metadata and as a list of ConfigMaps. One decoder
// serves every input, as one serves every page of a listing, so buffers
// kept from a larger earlier answer are exercised too.
//
// Checked beyond "no crash": each decode leaves the body's content as it was,
// and the metadata list decoder agrees with a second JSON parser on what is
// JSON and on the names, labels, owners and continue token of an accepted
// page (support/metadata_list_check.h, shared with the decoder's unit test).
// The compact path accepts and refuses the same bodies and holds the same
// members as the plain page.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "kube/page_decoder.h"
#include "support/metadata_list_check.h"

namespace {

// Compares the compact path's reading of `text` with the plain page's.
void CompareCompact(cbp::kube::PageDecoder& decoder, const std::string& text, bool accepted,
                    const cbp::kube::MetadataPage& page) {
  using cbp::fuzz::Broken;
  std::string body = text;
  cbp::kube::RecordStore store;
  store.Add(cbp::kube::ObjectMeta{});  // records before the page stay
  std::string token;
  const bool compactAccepted = decoder.DecodeMetadataRecords(body, store, token).has_value();
  if (body != text) Broken("DecodeMetadataRecords changed the body");
  if (compactAccepted != accepted) Broken("DecodeMetadataRecords decided otherwise");
  if (!accepted) {
    if (store.size() != 1 || !token.empty()) Broken("a refused page left records or a token");
    return;
  }
  if (token != page.Continue) Broken("DecodeMetadataRecords read another continue token");
  if (store.size() != 1 + page.Items.size()) Broken("DecodeMetadataRecords read another number of items");
  for (std::size_t k = 0; k < page.Items.size(); ++k) {
    const cbp::kube::ObjectMeta& want = page.Items[k];
    const cbp::kube::ObjectRecord& got = store[1 + k];
    bool same = got.Name == want.Name && got.Namespace == want.Namespace && got.UID == want.UID &&
                got.APIVersion.empty() && got.Kind.empty() && got.Resource.empty() &&
                got.Labels.size() == want.Labels.size() &&
                got.OwnerUIDs.size() == want.OwnerReferences.size();
    for (std::size_t l = 0; same && l < want.Labels.size(); ++l) {
      same = got.Labels[l].first == want.Labels[l].first && got.Labels[l].second == want.Labels[l].second;
    }
    for (std::size_t o = 0; same && o < want.OwnerReferences.size(); ++o) {
      same = got.OwnerUIDs[o] == want.OwnerReferences[o].UID;
    }
    if (!same) Broken("DecodeMetadataRecords read another record than DecodeMetadataList");
  }
}

}  // namespace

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
  CompareCompact(decoder, original, decoded.has_value(), page);

  std::string object = original;
  (void)decoder.DecodeObjectMetadata(object);
  if (object != original) Broken("DecodeObjectMetadata changed the body");

  std::string configMaps = original;
  (void)decoder.DecodeConfigMapData(configMaps);
  if (configMaps != original) Broken("DecodeConfigMapData changed the body");
  return 0;
}
