/*
 * Reads a JSON list of site infrastructure into records, and works out for one record which status
 * patch an API object still needs. Parsing gives up at the first bad entry, so a caller gets the
 * whole list or none of it. The patch builder compares only the members it would write with the
 * object's current status.
 */
#include "provisioned_status.h"

namespace cbp::qelvar {
namespace {

using nlohmann::json;

bool KnownKind(const std::string& kind) { return kind == "QelvarCluster" || kind == "QelvarMachine"; }

}  // namespace

std::optional<std::vector<ExistingInfrastructure>> ParseExisting(const json& document, std::string& error) {
  if (!document.is_array()) {
    error = "the list of existing infrastructure is not a JSON array";
    return std::nullopt;
  }
  std::vector<ExistingInfrastructure> out;
  for (const json& entry : document) {
    if (!entry.is_object()) {
      error = "an entry is not a JSON object: " + entry.dump();
      return std::nullopt;
    }
    // A missing namespace becomes "" and is accepted; only the kind and the name are checked
    // below.
    ExistingInfrastructure e{entry.value("kind", ""), entry.value("namespace", ""), entry.value("name", "")};
    if (!KnownKind(e.kind) || e.name.empty()) {
      error = "an entry is neither a named QelvarCluster nor a named QelvarMachine: " + entry.dump();
      return std::nullopt;
    }
    if (const auto a = entry.find("addresses"); a != entry.end()) {
      if (!a->is_array()) {
        error = "addresses are not a JSON array: " + entry.dump();
        return std::nullopt;
      }
      e.addresses = *a;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<json> ProvisionedStatusPatch(const json& object, const ExistingInfrastructure& existing) {
  json want = {{"ready", true}, {"initialization", {{"provisioned", true}}}};
  // A merge patch replaces an array whole, so an empty list is left out rather than wiping
  // addresses the status may already hold.
  if (existing.kind == "QelvarMachine" && !existing.addresses.empty()) want["addresses"] = existing.addresses;
  const json status = object.contains("status") && object["status"].is_object() ? object["status"] : json::object();
  bool same = true;
  // With status {"ready": true}, ready matches but initialization is missing, so the patch carries
  // both members, not just the difference.
  for (const auto& [member, value] : want.items()) {
    same &= status.contains(member) && status[member] == value;
  }
  if (same) return std::nullopt;
  return json{{"status", want}};
}

}  // namespace cbp::qelvar
