// Test helper: the fake API server loaded with the sample management
// cluster (plus the cases of testdata/error_cases.yaml), and a client
// configuration that reaches it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "fake_apiserver/fake_apiserver.h"
#include "kube/api_client.h"
#include "kube/client_config.h"
#include "support/build_paths.h"

namespace cbp::testing {

inline std::string SourcePath(const std::string& relative) {
  return cbp::paths::Source(relative);
}

class SampleCluster {
 public:
  // Starts the server; fails the calling test when it cannot. Bodies of
  // `gzipMinBytes` or more are sent compressed to clients that take gzip.
  static std::unique_ptr<SampleCluster> Start(const std::vector<std::string>& extraObjectFiles = {},
                                              std::size_t gzipMinBytes = fake::kGzipMinBytes) {
    auto options = SampleOptions();
    if (!options) return nullptr;
    options->objectFiles.push_back(SourcePath("test/plugin/backup/testdata/error_cases.yaml"));
    for (const auto& file : extraObjectFiles) options->objectFiles.push_back(file);
    options->gzipMinBytes = gzipMinBytes;
    return Serve(std::move(*options));
  }

  // The sample and its error cases, with the resources, objects and faults
  // of the fake server's config file `extraConfig` added.
  static std::unique_ptr<SampleCluster> StartWithConfig(const std::string& extraConfig) {
    auto options = SampleOptions();
    if (!options) return nullptr;
    auto extra = fake::FakeApiServer::LoadConfig(extraConfig);
    EXPECT_TRUE(extra.has_value()) << extra.error().Text();
    if (!extra) return nullptr;
    options->objectFiles.push_back(SourcePath("test/plugin/backup/testdata/error_cases.yaml"));
    for (auto& resource : extra->resources) options->resources.push_back(std::move(resource));
    for (auto& file : extra->objectFiles) options->objectFiles.push_back(std::move(file));
    for (auto& [path, fault] : extra->faults) options->faults[path] = std::move(fault);
    return Serve(std::move(*options));
  }

  // The sample management cluster alone, without the error cases: every
  // Cluster of it backs up (the restore round trips start from it).
  static std::unique_ptr<SampleCluster> StartSampleOnly() {
    auto options = SampleOptions();
    return options ? Serve(std::move(*options)) : nullptr;
  }

  // The sample's resource table without its objects, as a restore target:
  // writes are served and, with `garbageCollector`, orphans are deleted
  // after `grace`.
  static std::unique_ptr<SampleCluster> StartEmpty(
      bool garbageCollector = true,
      std::chrono::milliseconds grace = std::chrono::milliseconds(300)) {
    auto options = SampleOptions();
    if (!options) return nullptr;
    options->objectFiles.clear();
    options->faults.clear();  // the source's faults are not the target's
    options->garbageCollector = garbageCollector;
    options->garbageCollectorGrace = grace;
    return Serve(std::move(*options));
  }

  // The whole object of a Cluster in `version`, as the backup server hands
  // it over (the server converts Clusters between v1beta1 and v1beta2).
  nlohmann::json Cluster(const std::string& ns, const std::string& name,
                         const std::string& version = "v1beta1") {
    auto client = kube::ApiClient::New(config);
    auto cluster = (*client)->Get({"cluster.x-k8s.io", version, "clusters"}, ns, name);
    EXPECT_TRUE(cluster.has_value()) << cluster.error().Text();
    return cluster ? *cluster : nlohmann::json();
  }

  std::unique_ptr<fake::FakeApiServer> server;
  kube::ClientConfig config;

 private:
  SampleCluster() = default;

  // The sample's configuration; fails the calling test when it cannot be read.
  static std::optional<fake::ServerOptions> SampleOptions() {
    auto options = fake::FakeApiServer::LoadConfig(SourcePath("test/fixtures/sample-cluster/config.yaml"));
    EXPECT_TRUE(options.has_value()) << options.error().Text();
    if (!options) return std::nullopt;
    return std::move(*options);
  }

  // A server started from `options`, and a client configuration for it.
  static std::unique_ptr<SampleCluster> Serve(fake::ServerOptions options) {
    auto server = fake::FakeApiServer::Start(std::move(options));
    EXPECT_TRUE(server.has_value()) << server.error().Text();
    if (!server) return nullptr;
    auto env = std::unique_ptr<SampleCluster>(new SampleCluster);
    env->server = std::move(*server);
    env->config.Host = env->server->URL();
    return env;
  }
};

// A backup record in namespace `ns`.
inline nlohmann::json Backup(const std::string& ns) {
  return {{"apiVersion", "quarrow.io/v1"}, {"kind", "Backup"},
          {"metadata", {{"name", "b1"}, {"namespace", ns}}}, {"spec", nlohmann::json::object()}};
}

}  // namespace cbp::testing
