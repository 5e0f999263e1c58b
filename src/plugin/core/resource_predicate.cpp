/*
 * Narrows discovery's resource lists to the eligible resources. FilterResources asks Match about
 * each resource under its list's group version, and Match tests the verbs before the group, so a
 * resource lacking a verb is rejected whatever its group. Key turns the wanted suffixes into one
 * comparable string.
 */
#include "plugin/core/resource_predicate.h"

#include <algorithm>

#include "plugin/core/constants.h"

namespace cbp::core {

ResourcePredicate::ResourcePredicate(FieldLogger logger, std::vector<std::string> resourceSuffixes)
    : logger_(std::move(logger)),
      verbsPredicate_(kRequiredVerbs.begin(), kRequiredVerbs.end()),
      resourceSuffixes_(std::move(resourceSuffixes)) {}

bool ResourcePredicate::Match(const std::string& groupVersion,
                              const kube::APIResource& resource) const {
  Result<kube::GroupVersion> gv = kube::ParseGroupVersion(groupVersion);
  if (!gv) {
    logger_.Error(Wrapf(gv.error(), "failed to pare group version for %s", groupVersion).Text());
    return false;
  }
  for (const auto& verb : verbsPredicate_) {
    if (std::find(resource.Verbs.begin(), resource.Verbs.end(), verb) == resource.Verbs.end()) {
      const kube::GroupVersionKind gvk{resource.Group, resource.Version, resource.Kind};
      logger_.Infof("Resource %s do not support all verbs, they can't be B/R via api-server, skip.",
                    gvk.String());
      return false;
    }
  }
  // These three resources of the core group, whose group name is empty ("v1"), pass whatever
  // suffixes are set. With the single suffix "apps", "v1" secrets are kept while "v1" pods fall
  // through to the suffix test and are rejected.
  if (gv->Group.empty() &&
      (resource.Name == "secrets" || resource.Name == "services" || resource.Name == "configmaps")) {
    return true;
  }
  if (resourceSuffixes_.empty()) return true;
  return std::any_of(resourceSuffixes_.begin(), resourceSuffixes_.end(),
                     [&](const std::string& suffix) { return gv->Group.ends_with(suffix); });
}

std::vector<kube::APIResourceList> FilterResources(const std::vector<kube::APIResourceList>& lists,
                                                   const ResourcePredicate& predicate) {
  std::vector<kube::APIResourceList> kept;
  for (const auto& list : lists) {
    kube::APIResourceList copy{list.GroupVersion, {}};
    for (const auto& resource : list.Resources) {
      if (predicate.Match(list.GroupVersion, resource)) copy.Resources.push_back(resource);
    }
    if (!copy.Resources.empty()) kept.push_back(std::move(copy));
  }
  return kept;
}

// Order counts: suffixes a and b give "a,b,", b and a give "b,a,". The verbs are left out because
// the constructor gives every predicate the same ones.
std::string ResourcePredicate::Key() const {
  std::string key;
  for (const auto& suffix : resourceSuffixes_) key += suffix + ",";
  return key;
}

}  // namespace cbp::core
