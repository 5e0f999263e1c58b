// Measures the plugin over its socket as the backup server uses it: the
// round trip of AppliesTo, and one large Execute reply, each directly and
// over the multiplexed connection, with and without mutual TLS. Ratios are
// taken within one run, since these machines are noisy.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "fake_apiserver/fake_apiserver.h"
#include "kube/api_client.h"
#include "plugin/framework/handshake.h"
#include "test_host/plugin_process.h"
#include "util/format.h"

namespace {

using Clock = std::chrono::steady_clock;

// The vector is taken by value because sorting reorders it. With an even count this is the upper
// of the two middle samples: 2000 samples give index 1000, 5 give index 2. The caller must pass at
// least one sample.
double MedianMicros(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// A namespace with one Cluster and `count` ConfigMaps: backing it up with
// every object gives a reply of `count` + 1 identifiers.
std::string WriteLargeNamespace(const std::string& dir, int count) {
  const std::string path = dir + "/large.yaml";
  std::ofstream out(path);
  out << "apiVersion: cluster.x-k8s.io/v1beta1\nkind: Cluster\nmetadata: {name: big, namespace: big, uid: uid-big}\n";
  // Each ConfigMap opens with its own document separator, so the Cluster above stays a document of
  // its own. A count of 3 writes suffixes 0 to 2, four objects in all.
  for (int k = 0; k < count; ++k) {
    out << "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: config-map-with-a-longish-name-" << k
        << ", namespace: big, uid: uid-big-cm-" << k << "}\n";
  }
  // The stream is closed as the function returns, so the file is complete before the server loads
  // it.
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string plugin = argc > 1 ? argv[1] : "build/bin/cluster-backup-plugin";
  const int objects = argc > 2 ? std::atoi(argv[2]) : 20000;
  const std::string work = std::filesystem::temp_directory_path() / "cbp-transport-bench";
  std::filesystem::create_directories(work);

  auto options = cbp::fake::FakeApiServer::LoadConfig(std::string(CBP_SOURCE_ROOT) +
                                                      "test/fixtures/sample-cluster/config.yaml");
  if (!options) return std::cerr << options.error().Text() << "\n", 1;
  // Appended to the sample's own object files, so the sample's objects are served beside the large
  // namespace.
  options->objectFiles.push_back(WriteLargeNamespace(work, objects));
  auto server = cbp::fake::FakeApiServer::Start(std::move(*options));
  if (!server) return std::cerr << server.error().Text() << "\n", 1;
  const std::string kubeconfig = work + "/kubeconfig";
  (void)(*server)->WriteKubeconfig(kubeconfig);
  cbp::kube::ClientConfig config;
  config.Host = (*server)->URL();
  auto api = cbp::kube::APIClient::New(config);
  const std::string item = (*api)->Get({"cluster.x-k8s.io", "v1beta1", "clusters"}, "big", "big")->dump();
  // The record has no UID, so no Execute call can reuse what an earlier one listed, and each of
  // the five samples pays for the full collection. The namespace is the one the sample configures
  // for backing up everything.
  const std::string backup = R"({"metadata":{"namespace":"quarrow-everything"}})";

  std::cout << "mode                       AppliesTo median   large Execute median (" << objects + 1
            << " identifiers)\n";
  // Lives outside the loops to carry the direct median into the multiplexed pass that follows
  // under the same TLS setting.
  double directExecute = 0;
  for (const bool tls : {false, true}) {
    // Direct must run first: the multiplexed pass divides by its median.
    for (const bool multiplexed : {false, true}) {
      cbp::testhost::LaunchOptions launch;
      launch.pluginPath = plugin;
      launch.socketDir = work;
      launch.mutualTLS = tls;
      if (multiplexed) launch.multiplex = "true";
      launch.env = {{"KUBECONFIG", kubeconfig}};
      auto process = cbp::testhost::PluginProcess::Launch(launch);
      if (!process) return std::cerr << process.error().Text() << "\n", 1;
      auto& host = **process;
      // Left untimed, so that the cost of creating the action stays out of the round-trip samples.
      host.AppliesTo(cbp::kPluginName);  // creates the action
      std::vector<double> rtt;
      for (int k = 0; k < 2000; ++k) {
        const auto t = Clock::now();
        host.AppliesTo(cbp::kPluginName);
        rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
      }
      std::vector<double> execute;
      for (int k = 0; k < 5; ++k) {
        const auto t = Clock::now();
        auto reply = host.Execute(cbp::kPluginName, item, backup);
        // With the default 20000 objects, at least 20001 identifiers must come back. A failed or
        // short reply ends the run, so its time never enters a median.
        if (!reply || reply->additionalitems_size() < objects + 1) {
          std::cerr << "unexpected Execute reply: "
                    << (reply ? std::to_string(reply->additionalitems_size()) + " identifiers"
                              : reply.error().error_message())
                    << "\n";
          return 1;
        }
        execute.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
      }
      const double executeMedian = MedianMicros(execute);
      if (!multiplexed) directExecute = executeMedian;
      std::cout << cbp::Sprintf("%s %s", tls ? "mutual TLS," : "plain,     ",
                                multiplexed ? "multiplexed" : "direct     ")
                << "     " << MedianMicros(rtt) << " us          " << executeMedian / 1000 << " ms";
      // Both medians are in microseconds, so the ratio has no unit: 240000 over 200000 prints 1.2.
      if (multiplexed) std::cout << "  (multiplexed / direct: " << executeMedian / directExecute << ")";
      std::cout << "\n";
    }
  }
  // Drops the bench's own client connection before the stop, since the server waits for open ones.
  api->reset();
  (*server)->Stop();
  std::filesystem::remove_all(work);
  return 0;
}
