/*
 * Turns the embedded JSON schemas into trees of SchemaNode and walks an item beside such a tree,
 * copying the members it defines and stopping at the first type mismatch. The item's apiVersion
 * picks the tree. For a version without one, the same walk serves purely as a type check on a few
 * members, and the item is returned unchanged. The trees are function-local statics, built on
 * first use and read-only afterwards, so concurrent calls can share them.
 */
#include "plugin/backup/cluster_schema.h"

#include <cmath>
#include <map>
#include <memory>
#include <string_view>

namespace cbp::backup {

// Embedded schema texts (generated at build time).
extern const char* const kClusterV1beta1SchemaJson;
extern const char* const kClusterV1beta2SchemaJson;
extern const char* const kObjectMetaSchemaJson;

namespace {

using nlohmann::json;

// One node of the compiled schema.
struct SchemaNode {
  // kAny passes a value through untouched. kObject has a fixed set of members and drops the rest,
  // while kMap accepts any key and checks its values against one element schema.
  enum class Type { kAny, kString, kDateTime, kInteger, kNumber, kBoolean, kIntOrString, kObject, kMap, kArray };
  Type type = Type::kAny;
  std::map<std::string, SchemaNode, std::less<>> properties;
  // Prune dereferences this without a check for both types, so a kMap or kArray node built by hand
  // must set it too.
  std::unique_ptr<SchemaNode> element;  // kMap values, kArray items
};

// Compiles one schema level and recurses into members, items and map values. The int-or-string
// mark is tested before "type", so it decides even where a type is given as well.
SchemaNode Compile(const json& schema) {
  SchemaNode node;
  if (schema.value("x-kubernetes-preserve-unknown-fields", false) && !schema.contains("properties")) {
    node.type = SchemaNode::Type::kAny;
    return node;
  }
  if (schema.value("x-kubernetes-int-or-string", false)) {
    node.type = SchemaNode::Type::kIntOrString;
    return node;
  }
  // With no type, or one not listed below, the node stays kAny and the value is kept as it came.
  const std::string type = schema.value("type", "");
  if (type == "string") {
    node.type = schema.value("format", "") == "date-time" ? SchemaNode::Type::kDateTime
                                                           : SchemaNode::Type::kString;
  } else if (type == "integer") {
    node.type = SchemaNode::Type::kInteger;
  } else if (type == "number") {
    node.type = SchemaNode::Type::kNumber;
  } else if (type == "boolean") {
    node.type = SchemaNode::Type::kBoolean;
  } else if (type == "array") {
    node.type = SchemaNode::Type::kArray;
    // An array schema without "items" compiles an empty schema, whose node is kAny, so its
    // elements pass unchecked.
    node.element = std::make_unique<SchemaNode>(Compile(schema.value("items", json::object())));
  } else if (type == "object") {
    // "properties" takes precedence over "additionalProperties" when both are present. As an
    // example, {"type":"object","additionalProperties":{"type":"string"}} has no properties and
    // becomes a kMap whose element is kString.
    if (const auto props = schema.find("properties"); props != schema.end()) {
      node.type = SchemaNode::Type::kObject;
      for (const auto& [name, sub] : props->items()) node.properties.emplace(name, Compile(sub));
    } else if (const auto extra = schema.find("additionalProperties");
               extra != schema.end() && extra->is_object()) {
      node.type = SchemaNode::Type::kMap;
      node.element = std::make_unique<SchemaNode>(Compile(*extra));
    } else {
      node.type = SchemaNode::Type::kObject;  // no members defined: all vanish
    }
  }
  return node;
}

const SchemaNode& ObjectMetaSchema() {
  static const SchemaNode schema = Compile(json::parse(kObjectMetaSchemaJson));
  return schema;
}

// A compiled Cluster schema, with the object metadata schema in place of
// the bare "metadata" object.
SchemaNode CompileCluster(const char* text) {
  SchemaNode root = Compile(json::parse(text));
  // Compiled a second time because a SchemaNode owns its element through a unique_ptr and so
  // cannot be copied from ObjectMetaSchema().
  root.properties["metadata"] = Compile(json::parse(kObjectMetaSchemaJson));
  return root;
}

// The schema of the item's version; null when none is held for it.
const SchemaNode* ClusterSchemaFor(const json& item) {
  // Both trees are compiled on the first call, whichever version the item has. The language
  // guarantees that initialization runs once even when calls race.
  static const SchemaNode v1beta1 = CompileCluster(kClusterV1beta1SchemaJson);
  static const SchemaNode v1beta2 = CompileCluster(kClusterV1beta2SchemaJson);
  // On JSON that is not an object, find returns end(). A list or a number therefore gets the
  // v1beta1 tree, and Prune reports the mismatch.
  const auto version = item.find("apiVersion");
  if (version == item.end() || version->is_null()) return &v1beta1;
  if (!version->is_string()) return &v1beta1;  // fails the type check there
  const std::string& text = version->get_ref<const std::string&>();
  if (text == kClusterV1beta1) return &v1beta1;
  if (text == kClusterV1beta2) return &v1beta2;
  return nullptr;
}

const char* JsonTypeName(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "number";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    default:
      return "null";
  }
}

Error Mismatch(const std::string& path, const char* want, const json& got) {
  if (path.empty()) return Errorf("cannot decode the item: expected %s, got %s", want, JsonTypeName(got));
  return Errorf("cannot decode member %q: expected %s, got %s", path, want, JsonTypeName(got));
}

bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// RFC 3339 date-time: 2006-01-02T15:04:05[.frac](Z|+07:00).
bool IsDateTime(std::string_view s) {
  // The shortest valid form, "2006-01-02T15:04:05Z", has 20 characters. This check also keeps the
  // fixed positions read below, up to 18, and substr(19) within the text.
  if (s.size() < 20) return false;
  if (!IsDigits(s.substr(0, 4)) || s[4] != '-' || !IsDigits(s.substr(5, 2)) || s[7] != '-' ||
      !IsDigits(s.substr(8, 2)) || (s[10] != 'T' && s[10] != 't') || !IsDigits(s.substr(11, 2)) ||
      s[13] != ':' || !IsDigits(s.substr(14, 2)) || s[16] != ':' || !IsDigits(s.substr(17, 2))) {
    return false;
  }
  std::string_view rest = s.substr(19);
  if (!rest.empty() && rest[0] == '.') {
    // For ".250+07:00" the scan stops at k = 4 and leaves "+07:00", the six characters the offset
    // check expects. A dot with no digit after it leaves k at 1 and fails.
    std::size_t k = 1;
    while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') ++k;
    if (k == 1) return false;
    rest.remove_prefix(k);
  }
  if (rest == "Z" || rest == "z") return true;
  return rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && IsDigits(rest.substr(1, 2)) &&
         rest[3] == ':' && IsDigits(rest.substr(4, 2));
}

// An integer, or a whole number in floating point that a long long holds
// (converting any other number to one would be undefined).
bool IsIntegral(const json& value) {
  if (value.is_number_integer()) return true;
  if (!value.is_number_float()) return false;
  const double d = value.get<double>();
  // The upper bound is exclusive because 2^63 is one more than a long long can hold, while -2^63
  // still fits. 3.0 passes, 3.5 fails since its truncation is 3, and NaN fails the comparisons.
  return d >= -0x1p63 && d < 0x1p63 && d == std::trunc(d);
}

// Prunes `value` against `node`; a null result means "drop this member".
Result<json> Prune(const json& value, const SchemaNode& node, const std::string& path) {
  using T = SchemaNode::Type;
  // Null is accepted before the type is looked at, so an explicit null is never a type error.
  // Objects and maps then leave the member out.
  if (value.is_null()) return json();
  switch (node.type) {
    case T::kAny:
      return value;
    case T::kString:
      if (!value.is_string()) return Fail(Mismatch(path, "string", value));
      return value;
    case T::kDateTime:
      if (!value.is_string()) return Fail(Mismatch(path, "string", value));
      if (!IsDateTime(value.get_ref<const std::string&>())) {
        return Fail(Errorf("cannot decode member %q: %q is not an RFC 3339 date-time", path,
                           value.get_ref<const std::string&>()));
      }
      return value;
    case T::kInteger:
      if (!IsIntegral(value)) return Fail(Mismatch(path, "integer", value));
      // A whole number in floating point is stored as an integer, so 3.0 becomes 3. IsIntegral has
      // already checked the range this cast relies on.
      return value.is_number_float() ? json(static_cast<long long>(value.get<double>())) : value;
    case T::kNumber:
      if (!value.is_number()) return Fail(Mismatch(path, "number", value));
      return value;
    case T::kBoolean:
      if (!value.is_boolean()) return Fail(Mismatch(path, "boolean", value));
      return value;
    case T::kIntOrString:
      if (!value.is_string() && !IsIntegral(value)) {
        return Fail(Mismatch(path, "integer or string", value));
      }
      return value;
    case T::kArray: {
      if (!value.is_array()) return Fail(Mismatch(path, "array", value));
      json out = json::array();
      for (std::size_t k = 0; k < value.size(); ++k) {
        Result<json> element = Prune(value[k], *node.element, path + "[" + std::to_string(k) + "]");
        if (!element) return element;
        // A null element is kept, unlike a null member: dropping it would shift the later
        // elements, so [1, null, 2] stays three long.
        out.push_back(std::move(*element));
      }
      return out;
    }
    case T::kMap: {
      if (!value.is_object()) return Fail(Mismatch(path, "object", value));
      json out = json::object();
      for (const auto& [key, member] : value.items()) {
        Result<json> pruned = Prune(member, *node.element, path + "." + key);
        if (!pruned) return pruned;
        if (!pruned->is_null()) out[key] = std::move(*pruned);
      }
      return out;
    }
    case T::kObject: {
      if (!value.is_object()) return Fail(Mismatch(path, "object", value));
      json out = json::object();
      for (const auto& [key, member] : value.items()) {
        const auto found = node.properties.find(key);
        if (found == node.properties.end()) continue;  // not defined: vanishes
        // The path grows on the way down for use in error messages. The root path is empty, so the
        // first name is added without a dot, giving for example "spec.list[0].name".
        Result<json> pruned = Prune(member, found->second, path.empty() ? key : path + "." + key);
        if (!pruned) return pruned;
        // Only null is dropped. An object whose members were all undefined stays as {}, so its
        // presence survives pruning.
        if (!pruned->is_null()) out[key] = std::move(*pruned);
      }
      return out;
    }
  }
  return value;
}

}  // namespace

namespace {

// Type-checks what the stored form of a Cluster of an unknown version is
// built from, and returns it whole.
Result<json> CheckWholeItem(const json& item) {
  static const SchemaNode kString{SchemaNode::Type::kString, {}, nullptr};
  // Despite its name this is a kMap with kAny values: it demands an object but accepts whatever is
  // inside.
  static const SchemaNode kObject{SchemaNode::Type::kMap, {},
                                  std::make_unique<SchemaNode>(SchemaNode{})};
  const std::pair<const char*, const SchemaNode*> checked[] = {
      {"apiVersion", &kString}, {"kind", &kString}, {"metadata", &ObjectMetaSchema()},
      {"spec", &kObject}};
  for (const auto& [name, node] : checked) {
    const auto member = item.find(name);
    if (member == item.end()) continue;
    // The pruned copy is thrown away, since just the error matters here. The member's name starts
    // the path, so a message reads "metadata.labels" and not "labels".
    if (Result<json> pruned = Prune(*member, *node, name); !pruned) return pruned;
  }
  return item;
}

}  // namespace

Result<json> PruneToClusterSchema(const json& item, bool* keptWhole) {
  // Reset first, so that a flag left over from an earlier call cannot be taken for this item's.
  if (keptWhole) *keptWhole = false;
  const SchemaNode* schema = ClusterSchemaFor(item);
  if (schema == nullptr) {  // an object with a version no schema is held for
    if (keptWhole) *keptWhole = true;
    return CheckWholeItem(item);
  }
  Result<json> pruned = Prune(item, *schema, "");
  if (!pruned) return pruned;
  // Prune lets a null item through as null. Without this check StoredCopy would index into the
  // null, which turns it into an object, and a copy of nothing would be stored.
  if (pruned->is_null()) return Fail(Error::New("cannot decode an empty item"));
  return pruned;
}

}  // namespace cbp::backup
