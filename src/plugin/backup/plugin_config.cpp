/*
 * Reads the plugin's settings from a ConfigMap and builds the collector they select.
 * NewAdditionalResourcesLister leads: it makes the API client, gets the settings, decides from
 * them whether the backup's snapshot may be used and is young enough, and then hands it to the
 * discoverer that the collector owns. An invalid approach, scope or age is logged and replaced by
 * a default, while a failure to read the settings is returned as an error.
 */
#include "plugin/backup/plugin_config.h"

#include "kube/label_selector.h"
#include "plugin/backup/listers.h"
#include "plugin/core/constants.h"

namespace cbp::backup {

// The selector has two terms that must both hold: the bare first label need only exist, the second
// must have the given value. Of several matching ConfigMaps only the first in the answer is used;
// with none the configuration is empty and the defaults apply.
Result<PluginConfig> getConfig(const BoundClient& client) {
  const std::string text =
      Sprintf("%s,%s=%s", kPluginConfigLabel, kPluginKindLabel, kPluginKindLabelValue);
  Result<kube::LabelSelector> selector = kube::LabelSelector::Parse(text);
  if (!selector) return Fail(Error::Wrap(selector.error(), "failed to parse label selector"));
  Result<std::vector<kube::StringPairs>> maps =
      client.API->ListConfigMapData(client.Namespace, selector->String());
  if (!maps) return Fail(Error::Wrap(maps.error(), "failed to list configmaps"));
  PluginConfig config;
  if (!maps->empty()) {
    for (auto& [key, value] : maps->front()) config.emplace(std::move(key), std::move(value));
  }
  return config;
}

std::string getBackupApproach(const FieldLogger& logger, const PluginConfig& config) {
  const auto found = config.find(std::string(kBackupApproachKey));
  if (found == config.end() || found->second.empty()) {
    logger.Infof("no mapping found for backup approach in config, use %q as the backup approach",
                 kSelectiveBackup);
    return std::string(kSelectiveBackup);
  }
  if (found->second == kSelectiveBackup || found->second == kBackupEverything) return found->second;
  logger.Warnf("invalid backup approach %q, use %q as the backup approach", found->second,
               kSelectiveBackup);
  return std::string(kSelectiveBackup);
}

bool sharesListing(const FieldLogger& logger, const PluginConfig& config) {
  const auto found = config.find(std::string(kListingScopeKey));
  if (found == config.end() || found->second.empty() || found->second == kPerBackup) return true;
  if (found->second == kPerCluster) return false;
  logger.Warnf("invalid listing scope %q, use %q as the listing scope", found->second, kPerBackup);
  return true;
}

// Accepts whole numbers each followed by h, m or s, in falling order and each unit at most once.
// "1h30m" gives 3600 + 1800 = 5400 seconds; "30m1h" fails because unit 3 is not below the last
// unit 2, and "90" fails for want of a unit.
std::optional<std::chrono::seconds> ParseListingAge(std::string_view text) {
  if (text.empty()) return std::nullopt;
  long long total = 0;
  std::size_t at = 0;
  int lastUnit = 4;  // units must come in order: h, m, s
  while (at < text.size()) {
    long long number = 0;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      number = number * 10 + (text[at] - '0');
      // Checked at each digit, so a long run of digits cannot overflow. With at most three units
      // the total stays within 1000000 * 3661, which fits a long long.
      if (number > 1000000) return std::nullopt;
      ++at;
    }
    if (at == start || at == text.size()) return std::nullopt;
    const int unit = text[at] == 'h' ? 3 : text[at] == 'm' ? 2 : text[at] == 's' ? 1 : 0;
    if (unit == 0 || unit >= lastUnit) return std::nullopt;
    lastUnit = unit;
    total += number * (unit == 3 ? 3600 : unit == 2 ? 60 : 1);
    ++at;
  }
  return std::chrono::seconds(total);
}

std::chrono::seconds listingMaxAge(const FieldLogger& logger, const PluginConfig& config) {
  const auto found = config.find(std::string(kListingMaxAgeKey));
  if (found == config.end() || found->second.empty()) return kDefaultListingMaxAge;
  if (std::optional<std::chrono::seconds> age = ParseListingAge(found->second)) return *age;
  logger.Warnf("invalid listing max age %q, use %q as the listing max age", found->second, "5m");
  return kDefaultListingMaxAge;
}

Result<std::unique_ptr<AdditionalResourcesLister>> NewAdditionalResourcesLister(
    const FieldLogger& logger, const kube::ClientConfig& clientConfig,
    const std::string& backupNamespace, std::shared_ptr<BackupSnapshot> snapshot,
    const std::function<std::shared_ptr<BackupSnapshot>()>& renew) {
  Result<std::unique_ptr<kube::ApiClient>> api = kube::ApiClient::New(clientConfig);
  if (!api) return Fail(Error::WithMessage(api.error(), "failed to create the discoverer"));
  const BoundClient client{std::shared_ptr<kube::ApiClient>(std::move(*api)), backupNamespace};
  // The settings are read through the snapshot before it is known whether the listing may be
  // shared, since they hold that choice.
  Result<std::shared_ptr<const PluginConfig>> shared = ReadShared<PluginConfig>(
      snapshot.get(), "config|" + backupNamespace, [&] { return getConfig(client); });
  if (!shared) return Fail(Error::WithMessage(shared.error(), "failed to get plugin config"));
  Result<PluginConfig> config = **shared;
  if (snapshot && !sharesListing(logger, *config)) snapshot.reset();
  // A listing older than the configuration allows is not used again: the
  // call lists afresh, into a snapshot that serves the backup's later calls.
  if (snapshot) {
    const std::chrono::seconds maxAge = listingMaxAge(logger, *config);
    // An age equal to the limit already counts as too old, so a maximum of "0s" makes each sharing
    // call list afresh. Without a renew function the call goes on with no snapshot.
    if (snapshot->Age() >= maxAge) {
      logger.Infof("the backup's listing is older than its maximum age (%d s): listing afresh", maxAge.count());
      snapshot = renew ? renew() : nullptr;
    }
  }
  // Must be taken before the next line, which moves the snapshot away and leaves the pointer null.
  const bool shares = snapshot != nullptr;
  auto discoverer = std::make_unique<Discoverer>(client.API, std::move(snapshot), clientConfig);
  const std::string approach = getBackupApproach(logger, *config);
  logger.Infof("Backup approach: %s", approach);
  std::unique_ptr<AdditionalResourcesLister> lister;
  if (approach == kBackupEverything) {
    lister = std::make_unique<BackupEverythingAdditionalResourcesLister>(std::move(discoverer));
  } else {
    lister = std::make_unique<SelectiveAdditionalResourcesLister>(std::move(discoverer), std::move(*config));
  }
  lister->SetSharesListing(shares);
  return lister;
}

}  // namespace cbp::backup
