/*
 * Pages through the API objects of two resource kinds, matches each by kind, namespace and name
 * with the list given at construction, and sends the merge patch that ProvisionedStatusPatch
 * returns. Run repeats such passes; each one opens its own client and starts from freshly listed
 * objects, so nothing has to be resumed after a failed pass.
 */
#include "qelvar_provider.h"

#include <iostream>
#include <thread>

#include "kube/api_client.h"
#include "util/format.h"

namespace cbp::qelvar {
namespace {

struct Kind {
  const char* kind;
  const char* resource;
};
constexpr Kind kKinds[] = {{"QelvarCluster", "qelvarclusters"}, {"QelvarMachine", "qelvarmachines"}};
constexpr const char* kGroup = "infrastructure.cluster.x-k8s.io";
constexpr const char* kVersion = "v1beta1";

}  // namespace

QelvarProvider::QelvarProvider(kube::ClientConfig config, std::vector<ExistingInfrastructure> existing)
    : config_(std::move(config)), existing_(std::move(existing)) {}

Result<int> QelvarProvider::ReconcileOnce() {
  auto client = kube::ApiClient::New(config_);
  if (!client) return Fail(client.error());
  int patched = 0;
  for (const Kind& k : kKinds) {
    const kube::GroupVersionResource gvr{kGroup, kVersion, k.resource};
    kube::ListOptions options;
    // The first request carries no continue token; each page supplies the token for the next, and
    // an empty one ends the list. options is new for each kind, so a token is not carried over to
    // the other resource.
    do {
      auto page = (*client)->List(gvr, "", options);
      if (!page) return Fail(Wrapf(page.error(), "listing %s", k.resource));
      for (const nlohmann::json& object : page->Items) {
        const nlohmann::json& meta = object["metadata"];
        const std::string ns = meta.value("namespace", ""), name = meta.value("name", "");
        for (const ExistingInfrastructure& e : existing_) {
          if (e.kind != k.kind || e.ns != ns || e.name != name) continue;
          auto patch = ProvisionedStatusPatch(object, e);
          // The first matching entry settles the object, patched or not, so a later duplicate in
          // existing_ has no effect.
          if (!patch) break;
          auto done = (*client)->PatchStatus(gvr, ns, name, kube::PatchType::kMerge, patch->dump());
          if (!done) return Fail(Wrapf(done.error(), "marking %s %s/%s provisioned", k.kind, ns, name));
          ++patched;
          break;
        }
      }
      options.Continue = page->Continue;
    } while (!options.Continue.empty());
  }
  patched_ += patched;
  return patched;
}

void QelvarProvider::Run(std::chrono::milliseconds interval, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    if (auto pass = ReconcileOnce(); !pass) std::cerr << "qelvar-provider: " << pass.error().Text() << "\n";
    // Sleeping in 50 ms slices lets stop end the wait early. The wait is rounded up to whole
    // slices: an interval of 120 ms sleeps three times.
    for (auto waited = std::chrono::milliseconds(0); waited < interval && !stop.load();
         waited += std::chrono::milliseconds(50)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

}  // namespace cbp::qelvar
