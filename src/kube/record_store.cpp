#include "kube/record_store.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <unordered_map>

namespace cbp::kube {
namespace {

// Chunks grow from the first size to the last as a store fills, so that a
// small listing holds little spare room and a large one few chunks. The
// last size is above 128 KiB, which the allocator maps on its own: the
// unused end of such a chunk takes no memory, and the chunk goes back to
// the system when the store goes.
constexpr std::size_t kFirstChunk = 4 << 10;
constexpr std::size_t kLastChunk = 256 << 10;

}  // namespace

const std::string_view* FindValue(LabelViews labels, std::string_view key) {
  auto it = std::lower_bound(labels.begin(), labels.end(), key,
                             [](const LabelView& p, std::string_view k) { return p.first < k; });
  if (it == labels.end() || it->first != key) return nullptr;
  return &it->second;
}

void NormalizePairs(std::vector<LabelView>& labels) {
  if (std::adjacent_find(labels.begin(), labels.end(), [](const auto& a, const auto& b) {
        return a.first >= b.first;
      }) == labels.end()) {
    return;
  }
  std::stable_sort(labels.begin(), labels.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Keep the last of each run of equal keys, as a later duplicate overrides.
  std::size_t out = 0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i + 1 < labels.size() && labels[i + 1].first == labels[i].first) continue;
    labels[out++] = labels[i];
  }
  labels.resize(out);
}

std::string_view RecordArena::Copy(std::string_view text) {
  if (text.empty()) return {};
  char* to = static_cast<char*>(allocate(text.size(), 1));
  std::memcpy(to, text.data(), text.size());
  return {to, text.size()};
}

void* RecordArena::allocate(std::size_t size, std::size_t align) {
  auto aligned = [&](char* p) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    return p + ((align - at % align) % align);
  };
  if (next_ == nullptr || aligned(next_) + size > end_) {
    const std::size_t chunk =
        std::max(size + align, std::clamp(reserved_, kFirstChunk, kLastChunk));
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(chunk));
    next_ = chunks_.back().get();
    end_ = next_ + chunk;
    reserved_ += chunk;
  }
  char* at = aligned(next_);
  next_ = at + size;
  return at;
}

void RecordArena::Adopt(RecordArena&& other) {
  // New copies keep going to this arena's newest chunk.
  chunks_.insert(chunks_.begin(), std::make_move_iterator(other.chunks_.begin()),
                 std::make_move_iterator(other.chunks_.end()));
  reserved_ += other.reserved_;
  other.chunks_.clear();
  other.next_ = other.end_ = nullptr;
  other.reserved_ = 0;
}

RecordStore RecordStore::From(const std::vector<ObjectMeta>& records) {
  RecordStore store;
  store.Reserve(records.size());
  for (const ObjectMeta& record : records) store.Add(record);
  store.Seal();
  return store;
}

namespace {

// A copy of `record` (an ObjectMeta or an ObjectRecord) whose strings live
// in `store`, owned by the owners of `ownerUIDs`.
template <typename Record>
ObjectRecord KeepIn(RecordStore& store, const Record& record, std::span<const std::string_view> ownerUIDs) {
  ObjectRecord kept;
  kept.APIVersion = store.Intern(record.APIVersion);
  kept.Kind = store.Intern(record.Kind);
  kept.Resource = store.Intern(record.Resource);
  kept.Namespace = store.Intern(record.Namespace);
  kept.Name = store.Copy(record.Name);
  kept.UID = store.Copy(record.UID);
  std::vector<LabelView> labels;
  labels.reserve(record.Labels.size());
  for (const auto& [key, value] : record.Labels) labels.emplace_back(store.Intern(key), store.Intern(value));
  kept.Labels = store.CopyArray(std::span<const LabelView>(labels));
  std::vector<std::string_view> owners;
  owners.reserve(ownerUIDs.size());
  for (std::string_view owner : ownerUIDs) owners.push_back(store.Copy(owner));
  kept.OwnerUIDs = store.CopyArray(std::span<const std::string_view>(owners));
  return kept;
}

}  // namespace

ObjectRecord RecordStore::Keep(const ObjectMeta& record) {
  std::vector<std::string_view> owners;
  owners.reserve(record.OwnerReferences.size());
  for (const OwnerReference& owner : record.OwnerReferences) owners.emplace_back(owner.UID);
  return KeepIn(*this, record, owners);
}

ObjectRecord RecordStore::Keep(const ObjectRecord& record) { return KeepIn(*this, record, record.OwnerUIDs); }

// Records are written into raw blocks and never destroyed one by one.
static_assert(std::is_trivially_copyable_v<ObjectRecord> &&
              std::is_trivially_destructible_v<ObjectRecord>);

void RecordStore::FreeBlock::operator()(ObjectRecord* block) const { std::free(block); }

RecordStore::Block RecordStore::NewBlock(std::size_t records) {
  void* memory = std::malloc(std::max<std::size_t>(records, 1) * sizeof(ObjectRecord));
  if (memory == nullptr) throw std::bad_alloc();
  return Block(static_cast<ObjectRecord*>(memory));
}

std::size_t RecordStore::Append() {
  const std::size_t at = size_;
  const std::size_t block = at >> kBlockShift;
  if (block == blocks_.size()) {
    blocks_.push_back(NewBlock(kBlockRecords));
    lastBlockRecords_ = kBlockRecords;
  } else if ((at & (kBlockRecords - 1)) == lastBlockRecords_ && block + 1 == blocks_.size()) {
    // A sealed store grows again: its trimmed last block gets full room.
    Block grown = NewBlock(kBlockRecords);
    std::uninitialized_copy_n(blocks_.back().get(), lastBlockRecords_, grown.get());
    blocks_.back() = std::move(grown);
    lastBlockRecords_ = kBlockRecords;
  }
  ++size_;
  // A fresh record; a slot left by Truncate holds an old one.
  new (&At(at)) ObjectRecord{};
  return at;
}

void RecordStore::SetType(std::size_t first, std::string_view apiVersion, std::string_view kind,
                          std::string_view resource) {
  if (first >= size_) return;
  const std::string_view keptVersion = Intern(apiVersion);
  const std::string_view keptKind = Intern(kind);
  const std::string_view keptResource = Intern(resource);
  for (std::size_t i = first; i < size_; ++i) {
    At(i).APIVersion = keptVersion;
    At(i).Kind = keptKind;
    At(i).Resource = keptResource;
  }
}

std::string_view RecordStore::Intern(std::string_view text) {
  if (text.empty()) return {};
  if (auto found = interned_.find(text); found != interned_.end()) return *found;
  return *interned_.insert(arena_.Copy(text)).first;
}

void RecordStore::Reserve(std::size_t records) {
  blocks_.reserve((records + kBlockRecords - 1) >> kBlockShift);
}

void RecordStore::AppendFrom(const RecordStore& part, std::size_t first, std::size_t last) {
  for (std::size_t i = first; i < last; ++i) At(Append()) = part[i];
}

void RecordStore::ReleaseBefore(std::size_t end) {
  for (std::size_t block = 0; block < blocks_.size() && (block + 1) << kBlockShift <= end; ++block) {
    blocks_[block].reset();
  }
}

void RecordStore::Adopt(RecordStore&& part) {
  arena_.Adopt(std::move(part.arena_));
  part.blocks_.clear();
  part.blocks_.shrink_to_fit();
  part.size_ = part.lastBlockRecords_ = 0;
  part.interned_ = {};
}

void RecordStore::Seal() {
  interned_ = {};
  // Blocks past the last record (left by Truncate) go, and the last block
  // keeps only the room its records take.
  if (const std::size_t used = (size_ + kBlockRecords - 1) >> kBlockShift; used < blocks_.size()) {
    blocks_.resize(used);
    lastBlockRecords_ = kBlockRecords;  // the last block left was a full one
  }
  blocks_.shrink_to_fit();
  const std::size_t inLast = size_ - ((blocks_.empty() ? 0 : blocks_.size() - 1) << kBlockShift);
  if (!blocks_.empty() && inLast < lastBlockRecords_) {
    Block trimmed = NewBlock(inLast);
    std::uninitialized_copy_n(blocks_.back().get(), inLast, trimmed.get());
    blocks_.back() = std::move(trimmed);
  }
  lastBlockRecords_ = blocks_.empty() ? 0 : inLast;
}

std::size_t RecordStore::Bytes() const {
  const std::size_t full = blocks_.empty() ? 0 : blocks_.size() - 1;
  return arena_.Reserved() + (full * kBlockRecords + lastBlockRecords_) * sizeof(ObjectRecord) +
         blocks_.capacity() * sizeof(blocks_[0]);
}

struct RecordStore::Index {
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> byKind, byLabelKey;
  std::unordered_map<std::string, std::vector<std::uint32_t>> byLabel;  // "key\nvalue"
};

struct RecordStore::LazyIndex {
  std::once_flag once;
  Index index;
};

std::string LabelEntry(std::string_view key, std::string_view value) {
  std::string text;
  text.reserve(key.size() + 1 + value.size());
  text.append(key).append(1, '\n').append(value);
  return text;
}

namespace {

std::span<const std::uint32_t> Positions(const auto& map, const auto& key) {
  const auto found = map.find(key);
  if (found == map.end()) return {};
  return found->second;
}

}  // namespace

RecordStore::RecordStore() : lazy_(std::make_shared<LazyIndex>()) {}

const RecordStore::Index& RecordStore::index() const {
  // A store made by default or moved from has no lazy index yet; the
  // records a rule reads are those of a store that was built, which has.
  static const Index kEmpty;
  if (!lazy_) return kEmpty;
  std::call_once(lazy_->once, [this] {
    Index& index = lazy_->index;
    for (std::uint32_t k = 0; k < size_; ++k) {
      const ObjectRecord& r = (*this)[k];
      index.byKind[r.Kind].push_back(k);
      for (const auto& [key, value] : r.Labels) {
        index.byLabelKey[key].push_back(k);
        index.byLabel[LabelEntry(key, value)].push_back(k);
      }
    }
  });
  return lazy_->index;
}

std::span<const std::uint32_t> RecordStore::OfKind(std::string_view kind) const {
  return Positions(index().byKind, kind);
}

std::span<const std::uint32_t> RecordStore::WithLabel(std::string_view key) const {
  return Positions(index().byLabelKey, key);
}

std::span<const std::uint32_t> RecordStore::WithLabel(std::string_view key, std::string_view value) const {
  return Positions(index().byLabel, LabelEntry(key, value));
}

std::vector<std::uint32_t> MergePositions(std::span<const std::uint32_t> a,
                                          std::span<const std::uint32_t> b) {
  std::vector<std::uint32_t> merged;
  merged.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(merged));
  return merged;
}

}  // namespace cbp::kube
