// The two collectors: "selective-backup" and "backup-everything".
#pragma once

#include <memory>

#include "plugin/backup/additional_resources.h"
#include "plugin/core/discoverer.h"

namespace cbp::backup {

// "selective-backup": the cluster's dependents and the objects that the
// cluster needs beside them.
class SelectiveAdditionalResourcesLister final : public AdditionalResourcesLister {
 public:
  SelectiveAdditionalResourcesLister(std::unique_ptr<Discoverer> discoverer, PluginConfig config)
      : discoverer_(std::move(discoverer)), config_(std::move(config)) {}
  Result<std::vector<CollectedItem>> Collect(const FieldLogger& logger,
                                             const nlohmann::json& cluster) override;
  std::string_view Approach() const override;

 private:
  std::unique_ptr<Discoverer> discoverer_;
  PluginConfig config_;
};

// "backup-everything": every eligible object of the cluster's namespace.
class BackupEverythingAdditionalResourcesLister final : public AdditionalResourcesLister {
 public:
  explicit BackupEverythingAdditionalResourcesLister(std::unique_ptr<Discoverer> discoverer)
      : discoverer_(std::move(discoverer)) {}
  Result<std::vector<CollectedItem>> Collect(const FieldLogger& logger,
                                             const nlohmann::json& cluster) override;
  std::string_view Approach() const override;

 private:
  std::unique_ptr<Discoverer> discoverer_;
};

}  // namespace cbp::backup
