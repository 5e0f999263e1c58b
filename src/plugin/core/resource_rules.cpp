/*
 * Derives the group and resource that identify an object, and the text that names it in logs.
 * ServedResource looks a kind up in discovery's lists and falls back on KindToResource, which
 * lower-cases the kind and forms a plural. The public overloads for the two record types pass
 * their fields to shared helpers, so both types yield the same result for the same fields.
 */
#include "plugin/core/resource_rules.h"

#include "util/utf8.h"

namespace cbp::core {
namespace {

// The lower-case form of a code point, for the Latin, Greek and Cyrillic
// letters that have one; others are returned unchanged.
char32_t ToLowerRune(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  // Upper and lower case lie 0x20 apart in these blocks. 0xD7 is the multiplication sign and 0x3A2
  // is unassigned, so neither has a lower-case form.
  if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) ||
      (cp >= 0x410 && cp <= 0x42F)) {
    return cp + 0x20;
  }
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
  if (cp == 0x178) return 0xFF;
  // Must come before the pair rule below, which would turn the even 0x130 into 0x131, the dotless
  // i.
  if (cp == 0x130) return 'i';
  // Here capitals and small letters alternate, with the capital on the even code point: 0x100
  // becomes 0x101, and 0x101 stays. In the ranges of oddUpper the capital is the odd one: 0x139
  // becomes 0x13A.
  const bool evenUpper = (cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177) ||
                         (cp >= 0x460 && cp <= 0x481) || (cp >= 0x48A && cp <= 0x4BF);
  if (evenUpper && cp % 2 == 0) return cp + 1;
  const bool oddUpper = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
  if (oddUpper && cp % 2 == 1) return cp + 1;
  return cp;
}

// Lower-cases UTF-8 text code point by code point; invalid bytes stay.
std::string ToLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t k = 0;
  while (k < text.size()) {
    char32_t cp;
    const std::size_t n = DecodeUtf8(text.substr(k), cp);
    // Copying one byte and stepping past it keeps the loop moving on malformed input.
    if (n == 0) {
      out += text[k++];
      continue;
    }
    AppendUtf8(out, ToLowerRune(cp));
    k += n;
  }
  return out;
}

}  // namespace

kube::GroupVersionResource KindToResource(std::string_view group, std::string_view version,
                                          std::string_view kind) {
  if (kind.empty()) return {};
  std::string resource = ToLowerUnicode(kind);
  // Tested before the final "s", which would otherwise make "endpointses". The other branches turn
  // "Ingress" into "ingresses", "NetworkPolicy" into "networkpolicies" and "Pod" into "pods".
  if (resource.ends_with("endpoints")) {
    // unchanged
  } else if (resource.back() == 's') {
    resource += "es";
  } else if (resource.back() == 'y') {
    resource.pop_back();
    resource += "ies";
  } else {
    resource += "s";
  }
  return {std::string(group), std::string(version), std::move(resource)};
}

kube::GroupVersionResource ServedResource(const std::vector<kube::APIResourceList>& served,
                                          std::string_view group, std::string_view version,
                                          std::string_view kind) {
  if (kind.empty()) return {};
  for (const kube::APIResourceList& list : served) {
    Result<kube::GroupVersion> gv = kube::ParseGroupVersion(list.GroupVersion);
    // Only the group is compared. A kind served under "apps/v1" also answers a request for "apps"
    // in "v1beta1", and the result carries the requested version.
    if (!gv || gv->Group != group) continue;
    for (const kube::APIResource& resource : list.Resources) {
      if (resource.Kind == kind) return {std::string(group), std::string(version), resource.Name};
    }
  }
  return KindToResource(group, version, kind);
}

namespace {

ResourceIdentifier toResourceIdentifier(std::string_view apiVersion, std::string_view kind,
                                        std::string_view resource, std::string_view ns,
                                        std::string_view name) {
  kube::GroupVersion gv;
  // On a parse failure gv stays empty, and the identifier is still built from the other fields.
  if (auto parsed = kube::ParseGroupVersion(apiVersion)) gv = std::move(*parsed);
  if (!resource.empty()) {
    return ResourceIdentifier{std::move(gv.Group), std::string(resource), std::string(ns),
                              std::string(name)};
  }
  // With an empty kind as well, this returns an empty group, so the group parsed from the API
  // version is dropped too.
  kube::GroupVersionResource gvr = KindToResource(gv.Group, gv.Version, kind);
  return ResourceIdentifier{std::move(gvr.Group), std::move(gvr.Resource), std::string(ns),
                            std::string(name)};
}

std::string resourceIdentity(std::string_view apiVersion, std::string_view kind,
                             std::string_view ns, std::string_view name, std::string_view uid) {
  std::string groupKind(kind);
  // Kind "Deployment" of "apps/v1" reads "Deployment.apps"; a core or malformed API version leaves
  // the kind alone.
  if (auto gv = kube::ParseGroupVersion(apiVersion); gv && !gv->Group.empty()) {
    groupKind += "." + gv->Group;
  }
  return Sprintf("%s, %s/%s, %s", groupKind, ns, name, uid);
}

}  // namespace

ResourceIdentifier ToResourceIdentifier(const kube::ObjectMeta& record) {
  return toResourceIdentifier(record.APIVersion, record.Kind, record.Resource, record.Namespace,
                              record.Name);
}

ResourceIdentifier ToResourceIdentifier(const kube::ObjectRecord& record) {
  return toResourceIdentifier(record.APIVersion, record.Kind, record.Resource, record.Namespace,
                              record.Name);
}

std::string ResourceIdentity(const kube::ObjectMeta& record) {
  return resourceIdentity(record.APIVersion, record.Kind, record.Namespace, record.Name, record.UID);
}

std::string ResourceIdentity(const kube::ObjectRecord& record) {
  return resourceIdentity(record.APIVersion, record.Kind, record.Namespace, record.Name, record.UID);
}

}  // namespace cbp::core
