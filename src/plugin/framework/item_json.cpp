#include "plugin/framework/item_json.h"

namespace cbp {
namespace {

// Stops a parse that nests deeper than the limit.
struct TooDeep {};

// The parser's message without its exception-class prefix.
std::string ParserMessage(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    const std::size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

}  // namespace

Result<nlohmann::json> ParseJsonBounded(std::string_view text) {
  try {
    return nlohmann::json::parse(
        text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
          if (depth > kMaxJsonDepth) throw TooDeep{};
          return true;
        });
  } catch (const TooDeep&) {
    return Fail(Errorf("JSON nests deeper than %d levels", kMaxJsonDepth));
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(ParserMessage(e)));
  }
}

Result<nlohmann::json> DecodeItem(std::string_view text) {
  Result<nlohmann::json> item = ParseJsonBounded(text);
  if (!item) return item;
  const auto kind = item->is_object() ? item->find("kind") : item->end();
  if (!item->is_object() || kind == item->end() || !kind->is_string() ||
      kind->get_ref<const std::string&>().empty()) {
    return Fail(Errorf("Object 'Kind' is missing in '%s'", text));
  }
  return item;
}

namespace {

// A backup or restore record (`what` names it in errors): a JSON object
// whose metadata's name, namespace and UID are texts, or null.
Result<nlohmann::json> DecodeRecord(std::string_view text, const char* what) {
  Result<nlohmann::json> backup = ParseJsonBounded(text);
  if (!backup) return backup;
  if (backup->is_null()) return nlohmann::json::object();
  if (!backup->is_object()) {
    return Fail(Errorf("cannot decode the %s record: expected a JSON object, got %s", what,
                       backup->type_name()));
  }
  // What the action reads of the record must have the types of the typed
  // record: a metadata that is not an object must not read as "no
  // namespace", which would widen the configuration search.
  const auto meta = backup->find("metadata");
  if (meta == backup->end() || meta->is_null()) return backup;
  if (!meta->is_object()) {
    return Fail(Errorf("cannot decode the %s record: member \"metadata\": expected object, got %s",
                       what, meta->type_name()));
  }
  for (const char* name : {"name", "namespace", "uid"}) {
    const auto member = meta->find(name);
    if (member != meta->end() && !member->is_null() && !member->is_string()) {
      return Fail(Errorf("cannot decode the %s record: member \"metadata.%s\": expected string, got %s",
                         what, name, member->type_name()));
    }
  }
  return backup;
}

}  // namespace

Result<nlohmann::json> DecodeBackup(std::string_view text) { return DecodeRecord(text, "backup"); }

Result<nlohmann::json> DecodeRestore(std::string_view text) { return DecodeRecord(text, "restore"); }

Result<std::string> EncodeItem(const nlohmann::json& item) {
  try {
    return item.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(ParserMessage(e)));
  }
}

}  // namespace cbp
