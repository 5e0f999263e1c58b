// Discovery documents: the answer to /api or /apis, then group-version
// documents, and the choice of one version per resource made from them.
//
// Input: NUL-separated JSON texts. The first is decoded as the core
// version list and as the group list, each later one as a group-version
// document, filed under the group version it names.
//
// Checked beyond "no crash": for each group, the choice names every
// resource once at most and no sub-resource.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "fuzz/fuzz_input.h"
#include "kube/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using cbp::fuzz::Broken;
  namespace kube = cbp::kube;
  const auto docs = cbp::fuzz::SplitDocuments(data, size);
  (void)kube::DecodeAPIVersions(docs[0]);
  auto groups = kube::DecodeAPIGroupList(docs[0]);

  std::map<std::string, kube::APIResourceList> documents;
  for (std::size_t i = 1; i < docs.size(); ++i) {
    auto list = kube::DecodeAPIResourceList(docs[i]);
    if (list) documents.emplace(list->GroupVersion, std::move(*list));
  }
  if (!groups) return 0;
  for (const kube::APIGroup& group : *groups) {
    std::set<std::string> names;
    for (const kube::APIResourceList& list : kube::SelectPreferredResources({group}, documents)) {
      for (const kube::APIResource& resource : list.Resources) {
        if (resource.Name.find('/') != std::string::npos) Broken("a sub-resource was chosen");
        if (!names.insert(resource.Name).second) Broken("a resource was chosen twice");
      }
    }
  }
  return 0;
}
