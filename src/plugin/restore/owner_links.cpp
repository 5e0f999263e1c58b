/*
 * Carries owner references from a backed-up object over to its restored copy. ReadBackedUpOwners
 * extracts them from JSON, the annotation functions pack and unpack them as text, and
 * JoinOwnerReferences merges the owners found live, under their new UIDs, into the object's list.
 * ClustersOf climbs the owners through the caller's lookup to name the Clusters an object belongs
 * to. Nothing is kept between calls, but encoder and decoder must agree on the order of the five
 * fields.
 */
#include "plugin/restore/owner_links.h"

#include <libdeflate.h>

#include <memory>

#include "plugin/core/constants.h"
#include "plugin/core/whole_object_read.h"
#include "util/base64.h"
#include "util/format.h"

namespace cbp::restore {

using nlohmann::json;

std::string GroupOf(std::string_view apiVersion) {
  // "cluster.x-k8s.io/v1beta1" gives "cluster.x-k8s.io"; "v1" has no slash and gives "".
  const std::size_t slash = apiVersion.find('/');
  return slash == std::string_view::npos ? std::string() : std::string(apiVersion.substr(0, slash));
}

bool IsClusterAPIGroup(std::string_view group) {
  constexpr std::string_view suffix = core::kClusterAPIGroupSuffix;
  // A longer group must have a dot right before the suffix, so one that merely ends in the same
  // letters does not match. The size test comes first, as it keeps the index from wrapping below
  // zero.
  return group == suffix ||
         (group.size() > suffix.size() && group.ends_with(suffix) &&
          group[group.size() - suffix.size() - 1] == '.');
}

namespace {

// A missing member or one of another type, such as the string "true", reads as false; get<bool>
// alone would throw on it.
bool FlagMember(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

std::vector<BackedUpOwner> ReadBackedUpOwners(const json& backedUp, std::vector<std::string>& problems) {
  std::vector<BackedUpOwner> owners;
  if (!backedUp.is_object()) return owners;
  const auto meta = backedUp.find("metadata");
  if (meta == backedUp.end() || !meta->is_object()) return owners;
  const auto refs = meta->find("ownerReferences");
  // An absent or null list is an object without owners and no problem to report, unlike a member
  // of another type.
  if (refs == meta->end() || refs->is_null()) return owners;
  if (!refs->is_array()) {
    problems.push_back(Sprintf("ownerReferences is not a list but %s", refs->type_name()));
    return owners;
  }
  for (std::size_t k = 0; k < refs->size(); ++k) {
    const json& ref = (*refs)[k];
    if (!ref.is_object()) {
      problems.push_back(Sprintf("owner reference %d is not an object but %s", k, ref.type_name()));
      continue;
    }
    BackedUpOwner owner{core::StringMember(ref, "apiVersion"), core::StringMember(ref, "kind"),
                        core::StringMember(ref, "name"), FlagMember(ref, "controller"),
                        FlagMember(ref, "blockOwnerDeletion")};
    if (owner.APIVersion.empty() || owner.Kind.empty() || owner.Name.empty()) {
      problems.push_back(Sprintf("owner reference %d lacks an API version, a kind or a name", k));
      continue;
    }
    owners.push_back(std::move(owner));
  }
  return owners;
}

bool ConcernsClusterAPI(const json& item, const std::vector<BackedUpOwner>& owners) {
  const std::string apiVersion = core::StringMember(item, "apiVersion");
  if (IsClusterAPIGroup(GroupOf(apiVersion))) return true;
  for (const BackedUpOwner& owner : owners) {
    if (IsClusterAPIGroup(GroupOf(owner.APIVersion))) return true;
  }
  const std::string kind = core::StringMember(item, "kind");
  if (apiVersion == "v1" && (kind == "Secret" || kind == "ConfigMap")) return true;
  const auto meta = item.find("metadata");
  if (meta == item.end() || !meta->is_object()) return false;
  const auto labels = meta->find("labels");
  // The label counts by its presence alone; its value is not looked at.
  return labels != meta->end() && labels->is_object() &&
         labels->contains(std::string(core::kClusterNameLabel));
}

nlohmann::json JoinOwnerReferences(const json& live, const std::vector<FoundOwner>& found) {
  json joined = live.is_array() ? live : json::array();
  bool hasController = false;
  std::vector<std::string> uids;
  for (const json& ref : joined) {
    if (!ref.is_object()) continue;
    hasController = hasController || FlagMember(ref, "controller");
    uids.push_back(core::StringMember(ref, "uid"));
  }
  for (const FoundOwner& owner : found) {
    // UIDs added below are checked as well, so an owner found twice is joined once.
    if (std::find(uids.begin(), uids.end(), owner.UID) != uids.end()) continue;
    // The API server refuses an object with two controller references. With a live controller A
    // and found owners B (controller) and C (plain), the result is A and C.
    if (owner.Owner.Controller && hasController) continue;
    json ref = {{"apiVersion", owner.Owner.APIVersion},
                {"kind", owner.Owner.Kind},
                {"name", owner.Owner.Name},
                {"uid", owner.UID}};
    if (owner.Owner.Controller) ref["controller"] = true;
    if (owner.Owner.BlockOwnerDeletion) ref["blockOwnerDeletion"] = true;
    hasController = hasController || owner.Owner.Controller;
    uids.push_back(owner.UID);
    joined.push_back(std::move(ref));
  }
  return joined;
}

std::string OwnerText(const BackedUpOwner& owner) { return owner.Kind + " " + owner.Name; }

namespace {

constexpr std::string_view kDeflated = "deflate:";
const Base64Options kAnnotationEncoding{Base64Alphabet::kStandard, Base64Padding::kWith};

std::string Deflate(std::string_view data) {
  const std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
      libdeflate_alloc_compressor(9), libdeflate_free_compressor);
  if (!compressor) throw std::bad_alloc();
  // The bound is the worst-case size, so the compression cannot run out of room; the string is
  // then cut to the bytes written.
  std::string out(libdeflate_deflate_compress_bound(compressor.get(), data.size()), '\0');
  const std::size_t n =
      libdeflate_deflate_compress(compressor.get(), data.data(), data.size(), out.data(), out.size());
  out.resize(n);
  return out;
}

// Raw deflate data does not tell its inflated size, so the whole input is inflated again into a
// buffer four times larger each time it did not fit. For 3000 bytes the sizes tried are 12000,
// 48000, 192000 and so on, the last one cut to the bound.
Result<std::string> Inflate(std::string_view data) {
  const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> decompressor(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  if (!decompressor) throw std::bad_alloc();
  // Grows the output until the data fits, up to the bound.
  std::size_t size = std::max<std::size_t>(4 * data.size(), 4096);
  while (true) {
    size = std::min(size, kMaxOwnersAnnotationInflated);
    std::string out(size, '\0');
    std::size_t n = 0;
    const libdeflate_result rc =
        libdeflate_deflate_decompress(decompressor.get(), data.data(), data.size(), out.data(), out.size(), &n);
    if (rc == LIBDEFLATE_SUCCESS) {
      out.resize(n);
      return out;
    }
    if (rc != LIBDEFLATE_INSUFFICIENT_SPACE) return Fail(Errorf("the deflated data is corrupt"));
    // Tested before the size grows, or the loop would repeat at the bound forever. Data that
    // inflates to exactly the bound still succeeds.
    if (size == kMaxOwnersAnnotationInflated) {
      return Fail(Errorf("it inflates to more than %d bytes", kMaxOwnersAnnotationInflated));
    }
    size *= 4;
  }
}

}  // namespace

std::string EncodeOwnersAnnotation(const std::vector<BackedUpOwner>& owners) {
  json list = json::array();
  for (const BackedUpOwner& owner : owners) {
    list.push_back({owner.APIVersion, owner.Kind, owner.Name, owner.Controller, owner.BlockOwnerDeletion});
  }
  // With the replace handler, invalid UTF-8 becomes the replacement character instead of making
  // dump throw.
  std::string text = list.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() <= kPlainOwnersAnnotationBytes) return text;
  // Deflated bytes are binary, hence the base64. A plain value starts with "[", so the prefix
  // tells the two forms apart.
  return std::string(kDeflated) + EncodeBase64(Deflate(text), kAnnotationEncoding);
}

Result<std::vector<BackedUpOwner>> DecodeOwnersAnnotation(std::string_view value) {
  std::string inflated;
  if (value.starts_with(kDeflated)) {
    Result<std::string> data = DecodeBase64(value.substr(kDeflated.size()), kAnnotationEncoding);
    if (!data) return Fail(Wrapf(data.error(), "the owner list is not base64"));
    Result<std::string> text = Inflate(*data);
    if (!text) return Fail(Wrapf(text.error(), "the owner list cannot be inflated"));
    inflated = std::move(*text);
    // value now views inflated, which is declared outside this block so that it outlives the parse
    // below.
    value = inflated;
  }
  // Without exceptions, broken JSON yields a discarded value, which is not an array and fails the
  // next test.
  const json list = json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) return Fail(Errorf("the owner list is not a JSON list"));
  std::vector<BackedUpOwner> owners;
  owners.reserve(list.size());
  for (const json& owner : list) {
    // The size is tested before the elements are indexed, since indexing a const array past its
    // end is undefined. One malformed owner fails the whole list.
    if (!owner.is_array() || owner.size() != 5 || !owner[0].is_string() || !owner[1].is_string() ||
        !owner[2].is_string() || !owner[3].is_boolean() || !owner[4].is_boolean()) {
      return Fail(Errorf("owner %d of the owner list is malformed", owners.size()));
    }
    owners.push_back({owner[0].get<std::string>(), owner[1].get<std::string>(), owner[2].get<std::string>(),
                      owner[3].get<bool>(), owner[4].get<bool>()});
  }
  return owners;
}

// For an object owned by a MachineSet that Cluster c1 owns, depth 0 looks up the MachineSet and
// depth 1 inserts c1.
std::set<std::string> ClustersOf(const BelongingFacts& object, const BelongingLookup& lookup) {
  std::set<std::string> clusters;
  std::set<OwnerHop> seen;
  // Breadth first, one level of owners a step.
  std::vector<const BelongingFacts*> level{&object};
  std::vector<BelongingFacts> held;  // the facts looked up at the current level
  for (int depth = 0; depth <= kMaxOwnerChain && !level.empty(); ++depth) {
    std::vector<OwnerHop> next;
    for (const BelongingFacts* facts : level) {
      if (!facts->ClusterLabel.empty()) clusters.insert(facts->ClusterLabel);
      for (const OwnerHop& owner : facts->Owners) {
        // A Cluster ends its branch: its name is taken from the reference without a lookup, so it
        // counts even if it does not exist.
        if (owner.Group == "cluster.x-k8s.io" && owner.Kind == "Cluster") {
          clusters.insert(owner.Name);
        } else if (seen.insert(owner).second) {
          next.push_back(owner);
        }
      }
    }
    // Owners eight hops away still have their label and references read, but nothing beyond them
    // is looked up.
    if (depth == kMaxOwnerChain) break;
    std::vector<BelongingFacts> found;
    found.reserve(next.size());
    for (const OwnerHop& owner : next) {
      // An owner without facts ends only its own branch.
      if (std::optional<BelongingFacts> facts = lookup(owner)) found.push_back(std::move(*facts));
    }
    // level points into held, so its pointers are stale from here until it is refilled, which
    // happens once held no longer changes.
    held = std::move(found);
    level.clear();
    for (const BelongingFacts& facts : held) level.push_back(&facts);
  }
  return clusters;
}

}  // namespace cbp::restore
