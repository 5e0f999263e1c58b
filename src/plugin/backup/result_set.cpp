#include "plugin/backup/result_set.h"

namespace cbp::backup {

void ResultSet::Put(const kube::ObjectRecord& record, std::string_view why) {
  const auto [at, added] = index_.emplace(record.UID, entries_.size());
  if (added) {
    entries_.push_back({&record, why});
  } else {
    entries_[at->second].record = &record;
  }
}

void ResultSet::PutCopy(const kube::ObjectMeta& record, std::string_view why) {
  owned_.push_back(copies_.Keep(record));
  Put(owned_.back(), why);
}

void ResultSet::PutCopy(const kube::ObjectRecord& record, std::string_view why) {
  owned_.push_back(copies_.Keep(record));
  Put(owned_.back(), why);
}

bool ResultSet::AddIfAbsent(const kube::ObjectRecord& record, std::string_view why) {
  if (index_.contains(record.UID)) return false;
  Put(record, why);
  return true;
}

std::string_view ResultSet::OwnReason(std::string reason) {
  for (const std::string& kept : reasons_) {
    if (kept == reason) return kept;
  }
  return reasons_.emplace_back(std::move(reason));
}

void ResultSet::Erase(std::string_view uid) {
  const auto found = index_.find(uid);
  if (found == index_.end()) return;
  entries_[found->second].record = nullptr;
  index_.erase(found);
}

std::vector<CollectedObject> ResultSet::Entries() const {
  std::vector<CollectedObject> out;
  out.reserve(index_.size());
  for (const auto& entry : entries_) {
    if (entry.record != nullptr) out.push_back(entry);
  }
  return out;
}

std::string WarningText(const CollectionWarning& warning) {
  std::string line = warning.Kind + " " + (warning.Namespace.empty() ? "" : warning.Namespace + "/") +
                     warning.Name + ": " + warning.Reason;
  if (!warning.Detail.empty()) line += " (" + warning.Detail + ")";
  return line;
}

}  // namespace cbp::backup
