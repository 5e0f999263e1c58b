// Test helper: checks the page decoder's reading of a metadata list against
// a second JSON parser. What that parser refuses as JSON must be refused;
// valid JSON may only be refused for its shape (not an object, a member the
// decoder reads of the wrong type, nesting beyond the limit), never as
// invalid JSON; an accepted page holds the very continue token, and for each
// item the name, namespace, UID, labels and owner UIDs the parser reads.
//
// Where the two parsers legitimately differ, the check follows the decoder:
// - absent and null members read as empty ("", no items, no labels);
// - of duplicate members the later one wins (as the second parser does);
// - the second parser stops at a NUL byte as at the end of its input, but
//   no JSON text holds one: a text with a NUL byte counts as not JSON;
// - the second parser skips a byte order mark before the value and refuses
//   numbers beyond the range of a double, which JSON allows and the decoder
//   skips: such texts are not compared.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/object_meta.h"
#include "util/error.h"

namespace cbp::testing {

namespace metadata_list_check {

using nlohmann::json;

// The member `key` of `object`, or nullptr when it is absent or null.
inline const json* Member(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

// A text member as the decoder reads it: "" when absent or null, nullopt
// when of another type.
inline std::optional<std::string> Text(const json& object, const char* key) {
  const json* value = Member(object, key);
  if (value == nullptr) return std::string();
  if (!value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// What differs between one item's `metadata` member (nullptr: absent or
// null) and the decoder's record of it; "" when they agree.
inline std::string CompareItem(const json* meta, const kube::ObjectMeta& got) {
  if (meta == nullptr) {
    return got == kube::ObjectMeta{} ? "" : "decoded metadata the item does not have";
  }
  if (!meta->is_object()) return "accepted metadata that is not an object";
  const struct {
    const char* key;
    const std::string& got;
  } texts[] = {{"name", got.Name}, {"namespace", got.Namespace}, {"uid", got.UID}};
  for (const auto& t : texts) {
    const std::optional<std::string> want = Text(*meta, t.key);
    if (!want) return std::string("accepted a ") + t.key + " that is not a string";
    if (*want != t.got) return std::string("decoded another ") + t.key + ": \"" + t.got + "\", not \"" + *want + "\"";
  }
  kube::StringPairs labels;
  if (const json* object = Member(*meta, "labels")) {
    if (!object->is_object()) return "accepted labels that are not an object";
    for (const auto& [key, value] : object->items()) {
      if (!value.is_null() && !value.is_string()) return "accepted a label value that is not a string";
      labels.emplace_back(key, value.is_string() ? value.get<std::string>() : "");
    }
  }
  if (labels != got.Labels) return "decoded other labels";
  std::vector<std::string> owners;
  if (const json* refs = Member(*meta, "ownerReferences")) {
    if (!refs->is_array()) return "accepted owner references that are not an array";
    for (const json& ref : *refs) {
      if (!ref.is_object()) return "accepted an owner reference that is not an object";
      const std::optional<std::string> uid = Text(ref, "uid");
      if (!uid) return "accepted an owner UID that is not a string";
      owners.push_back(*uid);
    }
  }
  if (owners.size() != got.OwnerReferences.size()) return "decoded another number of owner references";
  for (std::size_t k = 0; k < owners.size(); ++k) {
    if (owners[k] != got.OwnerReferences[k].UID) return "decoded another owner UID";
  }
  return "";
}

}  // namespace metadata_list_check

// What differs between the page decoder's reading of `text` (its result
// `decoded`, and `page` when it succeeded) and a second JSON parser's; ""
// when they agree or the text is one the check leaves out (see above).
inline std::string MetadataListDisagreement(const std::string& text, const Status& decoded,
                                            const kube::MetadataPage& page) {
  using namespace metadata_list_check;
  if (text.starts_with("\xef\xbb\xbf")) return "";
  std::optional<json> parsed;
  if (text.find('\0') == std::string::npos) {
    try {
      parsed = json::parse(text);
    } catch (const json::parse_error&) {
    } catch (const json::out_of_range&) {
      return "";  // a number the second parser cannot hold
    }
  }
  if (!parsed) return decoded ? "accepted what is not JSON" : "";
  const json& doc = *parsed;
  if (!decoded) {
    const std::string error = decoded.error().Text();
    return error.find("invalid JSON") == std::string::npos ? "" : "refused valid JSON: " + error;
  }
  if (!doc.is_object()) return "accepted a page that is not an object";
  std::optional<std::string> next = std::string();
  if (const json* meta = Member(doc, "metadata")) {
    if (!meta->is_object()) return "accepted list metadata that is not an object";
    next = Text(*meta, "continue");
  }
  if (!next) return "accepted a continue token that is not a string";
  if (*next != page.Continue) return "decoded another continue token: \"" + page.Continue + "\", not \"" + *next + "\"";
  const json* items = Member(doc, "items");
  if (items != nullptr && !items->is_array()) return "accepted items that are not an array";
  const std::size_t count = items != nullptr ? items->size() : 0;
  if (count != page.Items.size()) return "decoded another number of items";
  for (std::size_t k = 0; k < count; ++k) {
    const json& item = (*items)[k];
    if (!item.is_object()) return "accepted an item that is not an object";
    const std::string differs = CompareItem(Member(item, "metadata"), page.Items[k]);
    if (!differs.empty()) return "items[" + std::to_string(k) + "]: " + differs;
  }
  return "";
}

}  // namespace cbp::testing
