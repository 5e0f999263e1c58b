// The kinds of plugin that the host's plugin protocol knows.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace cbp {

// A plugin kind is its text.
using PluginKind = std::string;

inline constexpr std::string_view kBackupItemAction = "BackupItemAction";
inline constexpr std::string_view kBackupItemActionV2 = "BackupItemActionV2";
inline constexpr std::string_view kVolumeSnapshotter = "VolumeSnapshotter";
inline constexpr std::string_view kObjectStore = "ObjectStore";
inline constexpr std::string_view kRestoreItemAction = "RestoreItemAction";
inline constexpr std::string_view kRestoreItemActionV2 = "RestoreItemActionV2";
inline constexpr std::string_view kDeleteItemAction = "DeleteItemAction";
inline constexpr std::string_view kItemBlockAction = "ItemBlockAction";
// The plugin table's key of the plugin lister (not a kind of action).
inline constexpr std::string_view kPluginLister = "PluginLister";

// The eight kinds in the fixed order in which identifiers are listed.
inline constexpr std::array<std::string_view, 8> kAllPluginKinds = {
    kBackupItemAction,   kBackupItemActionV2,   kVolumeSnapshotter, kObjectStore,
    kRestoreItemAction,  kRestoreItemActionV2,  kDeleteItemAction,  kItemBlockAction,
};

// One registered action as the host sees it.
struct PluginIdentifier {
  std::string Command;  // the path by which the host started the process
  PluginKind Kind;
  std::string Name;
  bool operator==(const PluginIdentifier&) const = default;
};

}  // namespace cbp
