// API answers decoded by the page decoder: the bytes as a metadata list
// page, as one object's metadata and as a list of ConfigMaps. One decoder
// serves every input, as one serves every page of a listing, so buffers
// kept from a larger earlier answer are exercised too.
//
// Checked beyond "no crash": each decode leaves the body's content as it was,
// and the metadata list decoder agrees with a second JSON parser: what that
// parser refuses as JSON is refused, and an accepted page holds the very
// names, namespaces, UIDs and continue token the parser reads.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_input.h"
#include "kube/page_decoder.h"

namespace {

using nlohmann::json;

// The text member `key` of `object`, or "" when it is absent or null.
std::string Text(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Compares an accepted page with the second parser's reading of `text`.
void CompareWithParser(const std::string& text, bool accepted, const cbp::kube::MetadataPage& page) {
  using cbp::fuzz::Broken;
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception&) {
    if (accepted) Broken("DecodeMetadataList accepted what is not JSON");
    return;
  }
  if (!accepted) return;  // stricter about types than JSON itself
  if (!doc.is_object()) Broken("DecodeMetadataList accepted a page that is not an object");
  const json meta = doc.value("metadata", json::object());
  if (meta.is_object() && Text(meta, "continue") != page.Continue) {
    Broken("DecodeMetadataList read another continue token");
  }
  const auto items = doc.find("items");
  const std::size_t count = items != doc.end() && items->is_array() ? items->size() : 0;
  if (count != page.Items.size()) Broken("DecodeMetadataList read another number of items");
  for (std::size_t k = 0; k < count; ++k) {
    const json& item = (*items)[k];
    const json itemMeta = item.is_object() ? item.value("metadata", json::object()) : json::object();
    if (!itemMeta.is_object()) continue;
    const auto& got = page.Items[k];
    if (got.Name != Text(itemMeta, "name") || got.Namespace != Text(itemMeta, "namespace") ||
        got.UID != Text(itemMeta, "uid")) {
      Broken("DecodeMetadataList read another name, namespace or UID");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using cbp::fuzz::Broken;
  static cbp::kube::PageDecoder decoder;
  const std::string original(reinterpret_cast<const char*>(data), size);

  std::string list = original;
  cbp::kube::MetadataPage page;
  const bool accepted = decoder.DecodeMetadataList(list, page).has_value();
  if (list != original) Broken("DecodeMetadataList changed the body");
  CompareWithParser(original, accepted, page);

  std::string object = original;
  (void)decoder.DecodeObjectMetadata(object);
  if (object != original) Broken("DecodeObjectMetadata changed the body");

  std::string configMaps = original;
  (void)decoder.DecodeConfigMapData(configMaps);
  if (configMaps != original) Broken("DecodeConfigMapData changed the body");
  return 0;
}
