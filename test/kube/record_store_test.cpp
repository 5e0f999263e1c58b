// The compact records of a listing: copies that stay valid as the store
// grows and when stores made by several threads are joined.
#include "kube/record_store.h"

#include "util/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cbp::kube {
namespace {

// A record whose every member tells its index, with enough text that a few
// hundred records fill several chunks.
ObjectMeta Numbered(int i) {
  ObjectMeta m;
  m.APIVersion = "cluster.x-k8s.io/v1beta1";
  m.Kind = "Machine";
  m.Resource = "machines";
  m.Namespace = "ns1";
  m.Name = "machine-with-a-long-enough-name-" + std::to_string(i);
  m.UID = "uid-" + std::to_string(i) + std::string(30, 'x');
  m.Labels = {{"cluster.x-k8s.io/cluster-name", "c" + std::to_string(i % 3)},
              {"index", std::to_string(i)}};
  for (int o = 0; o < i % 3; ++o) m.OwnerReferences.push_back({"v1", "K", "n", "owner-" + std::to_string(i + o)});
  return m;
}

void ExpectRecord(const ObjectRecord& got, const ObjectMeta& want) {
  EXPECT_EQ(got.APIVersion, want.APIVersion);
  EXPECT_EQ(got.Kind, want.Kind);
  EXPECT_EQ(got.Resource, want.Resource);
  EXPECT_EQ(got.Namespace, want.Namespace);
  EXPECT_EQ(got.Name, want.Name);
  EXPECT_EQ(got.UID, want.UID);
  ASSERT_EQ(got.Labels.size(), want.Labels.size()) << want.Name;
  for (std::size_t k = 0; k < want.Labels.size(); ++k) {
    EXPECT_EQ(got.Labels[k].first, want.Labels[k].first);
    EXPECT_EQ(got.Labels[k].second, want.Labels[k].second);
  }
  ASSERT_EQ(got.OwnerUIDs.size(), want.OwnerReferences.size()) << want.Name;
  for (std::size_t k = 0; k < want.OwnerReferences.size(); ++k) {
    EXPECT_EQ(got.OwnerUIDs[k], want.OwnerReferences[k].UID);
  }
}

TEST(RecordStoreTest, CopiesStayValidAsTheStoreGrows) {
  std::vector<ObjectMeta> records;
  for (int i = 0; i < 2000; ++i) records.push_back(Numbered(i));
  const RecordStore store = RecordStore::From(records);
  ASSERT_EQ(store.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) ExpectRecord(store[i], records[i]);
  // Repeated strings are kept once.
  EXPECT_EQ(store[0].Kind.data(), store[1999].Kind.data());
  EXPECT_EQ(store[0].Resource.data(), store[1999].Resource.data());
  EXPECT_EQ(store[0].Labels[0].first.data(), store[1999].Labels[0].first.data());
  EXPECT_EQ(FindValue(store[7].Labels, "index") != nullptr, true);
  EXPECT_EQ(*FindValue(store[7].Labels, "index"), "7");
  EXPECT_EQ(FindValue(store[7].Labels, "absent"), nullptr);
}

TEST(RecordStoreTest, JoinsPartsInAnyOrderAndOutlivesThem) {
  // Two parts as two workers fill them: jobs interleaved, one part's last
  // job failed and was dropped.
  std::vector<ObjectMeta> all;
  for (int i = 0; i < 900; ++i) all.push_back(Numbered(i));
  RecordStore parts[2];
  struct Job {
    int part, first, last;
  } jobs[] = {{0, 0, 300}, {1, 300, 301}, {0, 301, 700}, {1, 700, 900}};
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (const Job& job : jobs) {
    const std::size_t first = parts[job.part].size();
    for (int i = job.first; i < job.last; ++i) parts[job.part].Add(all[i]);
    ranges.emplace_back(first, parts[job.part].size());
  }
  const std::size_t failedFrom = parts[1].size();
  parts[1].Add(Numbered(-1));
  parts[1].Truncate(failedFrom);

  RecordStore joined;
  joined.Reserve(all.size());
  for (std::size_t k = 0; k < std::size(jobs); ++k) {
    joined.AppendFrom(parts[jobs[k].part], ranges[k].first, ranges[k].second);
    // Each part's jobs come in order: what is joined can go.
    parts[jobs[k].part].ReleaseBefore(ranges[k].second);
  }
  for (RecordStore& part : parts) joined.Adopt(std::move(part));
  joined.Seal();
  for (RecordStore& part : parts) part = RecordStore();  // the parts go

  // Copies made after joining go to the joined store's own memory.
  joined.SetType(0, "v2", "Other", "others");
  ASSERT_EQ(joined.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i].APIVersion = "v2";
    all[i].Kind = "Other";
    all[i].Resource = "others";
    ExpectRecord(joined[i], all[i]);
  }
}

// A store that is sealed, cut short or grown again keeps every record it
// holds, and a slot reused after a cut starts empty.
TEST(RecordStoreTest, SealTruncateAndGrowAgain) {
  struct Case {
    int first, truncateTo, more;
  } cases[] = {{5, 5, 300}, {600, 250, 10}, {256, 256, 1}, {700, 3, 0}, {0, 0, 257}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("%d, cut to %d, %d more", c.first, c.truncateTo, c.more));
    std::vector<ObjectMeta> want;
    RecordStore store;
    for (int i = 0; i < c.first; ++i) store.Add(Numbered(i));
    store.Seal();
    store.Truncate(static_cast<std::size_t>(c.truncateTo));
    for (int i = 0; i < c.truncateTo; ++i) want.push_back(Numbered(i));
    store.Seal();
    const std::size_t empty = store.Append();
    EXPECT_TRUE(store[empty].Name.empty() && store[empty].Labels.empty());
    store.Truncate(empty);
    for (int i = 0; i < c.more; ++i) {
      want.push_back(Numbered(1000 + i));
      store.Add(want.back());
    }
    store.Seal();
    ASSERT_EQ(store.size(), want.size());
    std::size_t k = 0;
    for (const ObjectRecord& record : store) ExpectRecord(record, want[k++]);
    EXPECT_EQ(k, want.size());
  }
}

TEST(RecordStoreTest, KeepCopiesWithoutListing) {
  RecordStore source = RecordStore::From({Numbered(5)});
  RecordStore copies;
  ObjectRecord kept = copies.Keep(source[0]);
  source = RecordStore();  // the copy does not depend on the source
  EXPECT_TRUE(copies.empty());
  ExpectRecord(kept, Numbered(5));
}

}  // namespace
}  // namespace cbp::kube
