// Compact records of listed objects: only what the collectors read, held
// by one store per listing. Strings and the arrays of labels and owner UIDs
// live in the store's own chunks of memory, which never move and go when
// the store goes; the strings that repeat from object to object (API
// version, kind, resource, namespace, label keys and values) are kept once
// per store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kube/object_meta.h"

namespace cbp::kube {

// A label of a record: key and value.
using LabelView = std::pair<std::string_view, std::string_view>;

// The labels of a record, sorted by key, each key once.
using LabelViews = std::span<const LabelView>;

// The value stored under `key`, or nullptr when absent.
const std::string_view* FindValue(LabelViews labels, std::string_view key);

// Sorts `labels` by key; of labels with equal keys the last one stays.
void NormalizePairs(std::vector<LabelView>& labels);

// An object's type, metadata and owners as the collectors read them. The
// views point into the store that holds the record.
struct ObjectRecord {
  std::string_view APIVersion, Kind;  // of the resource it was listed as
  std::string_view Namespace, Name, UID;
  LabelViews Labels;
  std::span<const std::string_view> OwnerUIDs;  // of its owner references, in order
  std::string_view Resource;  // the name (plural) of the resource it was listed from
};

// Memory in chunks that never move, freed together: strings and arrays are
// copied in and stay where they are.
class RecordArena {
 public:
  RecordArena() = default;
  RecordArena(RecordArena&&) noexcept = default;
  RecordArena& operator=(RecordArena&&) noexcept = default;

  // A copy of `text` in the arena.
  std::string_view Copy(std::string_view text);

  // A copy of `items` in the arena.
  template <typename T>
  std::span<const T> CopyArray(std::span<const T> items) {
    // Nothing is destroyed when the chunks go.
    static_assert(std::is_trivially_destructible_v<T>);
    if (items.empty()) return {};
    T* to = static_cast<T*>(allocate(items.size_bytes(), alignof(T)));
    std::uninitialized_copy(items.begin(), items.end(), to);
    return {to, items.size()};
  }

  // Takes the chunks of `other`: what was copied there stays valid.
  void Adopt(RecordArena&& other);

  // Bytes of the chunks held.
  std::size_t Reserved() const { return reserved_; }

 private:
  void* allocate(std::size_t size, std::size_t align);

  std::vector<std::unique_ptr<char[]>> chunks_;
  char* next_ = nullptr;  // free space of the newest chunk
  char* end_ = nullptr;
  std::size_t reserved_ = 0;
};

// The records of one listing, in order. Built by one thread; read-only and
// safe to share once built.
class RecordStore {
 public:
  RecordStore();
  RecordStore(RecordStore&&) noexcept = default;
  RecordStore& operator=(RecordStore&&) noexcept = default;

  // A store holding a copy of each of `records`.
  static RecordStore From(const std::vector<ObjectMeta>& records);

  // Walks the records in order.
  class Iterator {
   public:
    Iterator(const RecordStore* store, std::size_t at) : store_(store), at_(at) {}
    const ObjectRecord& operator*() const { return (*store_)[at_]; }
    const ObjectRecord* operator->() const { return &(*store_)[at_]; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    const RecordStore* store_;
    std::size_t at_;
  };

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const ObjectRecord& operator[](std::size_t i) const {
    return blocks_[i >> kBlockShift][i & (kBlockRecords - 1)];
  }
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size_}; }

  // Appends a copy of `record` (only the members a record keeps).
  void Add(const ObjectMeta& record) { Add(Keep(record), 0); }
  void Add(const ObjectRecord& record) { Add(Keep(record), 0); }

  // A copy of `record` whose strings live in this store, not listed among
  // its records.
  ObjectRecord Keep(const ObjectMeta& record);
  ObjectRecord Keep(const ObjectRecord& record);

  // Gives the records from `first` on the type and the name of the
  // resource they were listed as.
  void SetType(std::size_t first, std::string_view apiVersion, std::string_view kind,
               std::string_view resource);

  // The means of decoders, which write records in place.
  // Appends an empty record and returns its index.
  std::size_t Append();
  ObjectRecord& At(std::size_t i) { return blocks_[i >> kBlockShift][i & (kBlockRecords - 1)]; }
  // Drops the records from `size` on (their memory stays until the store goes).
  void Truncate(std::size_t size) { size_ = std::min(size, size_); }
  // A string kept once per store, for strings that repeat between objects.
  std::string_view Intern(std::string_view text);
  // A string of one object.
  std::string_view Copy(std::string_view text) { return arena_.Copy(text); }
  template <typename T>
  std::span<const T> CopyArray(std::span<const T> items) {
    return arena_.CopyArray(items);
  }

  // Joining the parts of a listing made by several threads: the records
  // [first, last) of `part` are appended here, and the part's memory must
  // then be taken over by Adopt before the part goes. A part whose records
  // are appended in order can let go of those already appended as it goes
  // (ReleaseBefore), so that a listing is not held twice while it is joined.
  void Reserve(std::size_t records);
  void AppendFrom(const RecordStore& part, std::size_t first, std::size_t last);
  void Adopt(RecordStore&& part);
  // Frees the blocks that hold only records before `end`, which must not
  // be read again.
  void ReleaseBefore(std::size_t end);

  // Ends building: drops what only building needs (the table of kept
  // strings, spare room of the record array).
  void Seal();

  // Heap bytes the store holds (chunks and record array), for measurement.
  std::size_t Bytes() const;

  // The positions of the records of `kind`, and of those that carry label
  // `key` (set to `value`, when given), in store order: rules that look for
  // a few records read those instead of every record. Made for the whole
  // store on first use, which must come once building is over; then safe to
  // use from several threads at once.
  std::span<const std::uint32_t> OfKind(std::string_view kind) const;
  std::span<const std::uint32_t> WithLabel(std::string_view key) const;
  std::span<const std::uint32_t> WithLabel(std::string_view key, std::string_view value) const;

 private:
  struct Index;
  struct LazyIndex;
  const Index& index() const;

  void Add(ObjectRecord kept, int) { At(Append()) = kept; }

  // The records live in blocks that never move: a store grows without
  // copying a record, and pointers to records stay valid. A block is raw
  // memory of more than 128 KiB, which the allocator maps on its own: its
  // pages count only once records are written there, and they go back to
  // the system as soon as the block is freed, whichever thread made it.
  static constexpr std::size_t kBlockShift = 11;
  static constexpr std::size_t kBlockRecords = std::size_t{1} << kBlockShift;
  struct FreeBlock {
    void operator()(ObjectRecord* block) const;
  };
  using Block = std::unique_ptr<ObjectRecord[], FreeBlock>;
  static Block NewBlock(std::size_t records);

  RecordArena arena_;
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
  std::size_t lastBlockRecords_ = 0;  // room of the last block (Seal trims it)
  std::unordered_set<std::string_view> interned_;
  std::shared_ptr<LazyIndex> lazy_;  // made with the store; its index on first use
};

// The key under which indexes of labels file `key`=`value`: no label key or
// value holds a line break.
std::string LabelEntry(std::string_view key, std::string_view value);

// The positions of `a` and of `b` (each in store order) together, in store
// order, each once.
std::vector<std::uint32_t> MergePositions(std::span<const std::uint32_t> a,
                                          std::span<const std::uint32_t> b);

}  // namespace cbp::kube
