// The reads one backup shares: one read in flight per key, failures not
// kept, callers that give up, and how long snapshots are held.
#include "plugin/core/backup_snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace cbp::core {
namespace {

using namespace std::chrono_literals;

// Waits (briefly) until `done` holds.
template <typename F>
bool Eventually(F done) {
  for (int k = 0; k < 400 && !done(); ++k) std::this_thread::sleep_for(5ms);
  return done();
}

TEST(BackupSnapshotTest, ConcurrentCallsShareOneRead) {
  BackupSnapshot snapshot;
  std::atomic<int> reads = 0;
  constexpr int kCalls = 8;
  std::barrier start(kCalls);
  std::vector<std::shared_ptr<const std::string>> got(kCalls);
  std::vector<std::thread> threads;
  for (int k = 0; k < kCalls; ++k) {
    threads.emplace_back([&, k] {
      start.arrive_and_wait();
      auto value = snapshot.Once<std::string>("list", [&]() -> Result<std::string> {
        ++reads;
        std::this_thread::sleep_for(50ms);
        return std::string("listed");
      });
      ASSERT_TRUE(value.has_value()) << value.error().Text();
      got[k] = *value;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(reads, 1);
  for (const auto& value : got) EXPECT_EQ(value.get(), got[0].get());  // the very same object
  EXPECT_EQ(*got[0], "listed");
  // Later calls are served; another key is read on its own.
  auto again = snapshot.Once<std::string>("list", [&]() -> Result<std::string> { return "again"; });
  EXPECT_EQ(**again, "listed");
  auto other = snapshot.Once<int>("other", []() -> Result<int> { return 7; });
  EXPECT_EQ(**other, 7);
  EXPECT_EQ(snapshot.Reads(), 2);
}

TEST(BackupSnapshotTest, AFailedReadFailsItsWaitersAndIsNotKept) {
  BackupSnapshot snapshot;
  std::atomic<bool> release = false;
  std::atomic<int> reads = 0;
  auto failing = [&]() -> Result<int> {
    ++reads;
    while (!release) std::this_thread::sleep_for(1ms);
    return Fail(Error::New("failed to list resource \"x\": etcd went away"));
  };
  Result<std::shared_ptr<const int>> first, waiter;
  std::thread reader([&] { first = snapshot.Once<int>("k", failing); });
  ASSERT_TRUE(Eventually([&] { return reads == 1; }));
  std::thread waiting([&] { waiter = snapshot.Once<int>("k", failing); });
  std::this_thread::sleep_for(20ms);
  release = true;
  reader.join();
  waiting.join();
  ASSERT_FALSE(first.has_value());
  ASSERT_FALSE(waiter.has_value());
  EXPECT_EQ(first.error().Text(), "failed to list resource \"x\": etcd went away");
  EXPECT_EQ(waiter.error().Text(), first.error().Text());
  EXPECT_EQ(reads, 1);  // the waiter did not read on its own
  // The next call tries again.
  auto retried = snapshot.Once<int>("k", []() -> Result<int> { return 3; });
  ASSERT_TRUE(retried.has_value());
  EXPECT_EQ(**retried, 3);
}

// The first call's host gives up during the read: a call that waited on it
// reads in its place and succeeds.
// A read that throws (memory exhausted while decoding, a thread that
// cannot start) is an error like any other: its own call and the calls
// waiting on it get it, and the next call reads again instead of waiting
// on a read that never ends.
TEST(BackupSnapshotTest, AReadThatThrowsFailsItsWaitersAndIsNotKept) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, "reading \"graph|1\": std::bad_alloc"},
      {"system_error",
       [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread"); },
       "reading \"graph|1\": thread: Resource temporarily unavailable"},
      {"not an exception", [] { throw 42; }, "reading \"graph|1\": unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackupSnapshot snapshot;
    std::atomic<bool> release = false;
    std::atomic<int> reads = 0;
    auto throwing = [&]() -> Result<int> {
      ++reads;
      while (!release) std::this_thread::sleep_for(1ms);
      c.raise();
      return 0;
    };
    Result<std::shared_ptr<const int>> first, waiter;
    std::thread reader([&] { first = snapshot.Once<int>("graph|1", throwing); });
    ASSERT_TRUE(Eventually([&] { return reads == 1; }));
    std::thread waiting([&] { waiter = snapshot.Once<int>("graph|1", throwing); });
    std::this_thread::sleep_for(20ms);
    release = true;
    reader.join();
    waiting.join();
    ASSERT_FALSE(first.has_value());
    ASSERT_FALSE(waiter.has_value());
    EXPECT_EQ(first.error().Text(), c.text);
    EXPECT_EQ(waiter.error().Text(), c.text);
    EXPECT_EQ(reads, 1);
    auto retried = snapshot.Once<int>("graph|1", []() -> Result<int> { return 5; });
    ASSERT_TRUE(retried.has_value());
    EXPECT_EQ(**retried, 5);
  }
}

TEST(BackupSnapshotTest, AWaiterSurvivesTheReadersCancellation) {
  BackupSnapshot snapshot;
  std::atomic<bool> readerCancelled = false;
  std::atomic<int> reads = 0;
  auto read = [&]() -> Result<int> {
    const int n = ++reads;
    if (n == 1) {  // the first reader blocks until its caller gives up
      while (!CancellationScope::Cancelled()) std::this_thread::sleep_for(1ms);
      return Fail(Errorf("the call was cancelled by its caller"));
    }
    return 42;
  };
  Result<std::shared_ptr<const int>> first, waiter;
  std::thread reader([&] {
    CancellationScope scope([&] { return readerCancelled.load(); });
    first = snapshot.Once<int>("k", read);
  });
  ASSERT_TRUE(Eventually([&] { return reads == 1; }));
  std::thread waiting([&] { waiter = snapshot.Once<int>("k", read); });
  std::this_thread::sleep_for(20ms);
  readerCancelled = true;
  reader.join();
  waiting.join();
  ASSERT_FALSE(first.has_value());
  ASSERT_TRUE(waiter.has_value()) << waiter.error().Text();
  EXPECT_EQ(**waiter, 42);
  EXPECT_EQ(reads, 2);
}

// A waiting call whose host gives up stops waiting; the read goes on and
// serves the calls after it.
TEST(BackupSnapshotTest, AWaiterThatGivesUpLeavesTheReadGoingOn) {
  BackupSnapshot snapshot;
  std::atomic<bool> release = false, waiterCancelled = false;
  std::atomic<int> reads = 0;
  auto read = [&]() -> Result<int> {
    ++reads;
    while (!release) std::this_thread::sleep_for(1ms);
    return 5;
  };
  Result<std::shared_ptr<const int>> first, waiter;
  std::thread reader([&] { first = snapshot.Once<int>("k", read); });
  ASSERT_TRUE(Eventually([&] { return reads == 1; }));
  std::thread waiting([&] {
    CancellationScope scope([&] { return waiterCancelled.load(); });
    waiter = snapshot.Once<int>("k", read);
  });
  std::this_thread::sleep_for(20ms);
  waiterCancelled = true;
  waiting.join();  // returns while the read is still in flight
  ASSERT_FALSE(waiter.has_value());
  EXPECT_EQ(waiter.error().Text(), "the call was cancelled by its caller");
  release = true;
  reader.join();
  ASSERT_TRUE(first.has_value());
  auto later = snapshot.Once<int>("k", read);
  EXPECT_EQ(**later, 5);
  EXPECT_EQ(reads, 1);
}

TEST(SnapshotStoreTest, Lifetime) {
  auto now = std::chrono::steady_clock::time_point{};
  SnapshotLimits limits;
  limits.idle = 5min;
  limits.maxAge = 30min;
  limits.maxSnapshots = 2;
  SnapshotStore store(limits, [&] { return now; }, /*dropInBackground=*/false);

  // No call holds a snapshot between the calls below.
  const std::weak_ptr<BackupSnapshot> a = store.Get("backup-a");
  EXPECT_EQ(store.Get("backup-a"), a.lock());  // the same backup, the same snapshot
  now += 4min;
  store.Get("backup-b");
  EXPECT_EQ(store.Held(), (std::vector<std::string>{"backup-a", "backup-b"}));

  // A third backup needs room: the one used least recently goes.
  now += 1min;
  store.Get("backup-c");
  EXPECT_EQ(store.Held(), (std::vector<std::string>{"backup-b", "backup-c"}));

  // Idle: no call of backup-b for 5 minutes; backup-c was used meanwhile.
  now += 3min;
  store.Get("backup-c");
  now += 2min;
  EXPECT_EQ(store.DropExpired(), 1u);
  EXPECT_EQ(store.Held(), (std::vector<std::string>{"backup-c"}));

  // Old: however busy, a snapshot goes 30 minutes after it was made.
  store.Get("backup-c");
  for (int k = 0; k < 6; ++k) {
    now += 4min;
    store.Get("backup-c");
  }
  EXPECT_EQ(store.Held(), (std::vector<std::string>{"backup-c"}));
  now += 4min;  // 29 minutes old when last used, 33 now
  EXPECT_EQ(store.DropExpired(), 1u);
  EXPECT_TRUE(store.Held().empty());
  // A dropped backup starts afresh.
  EXPECT_TRUE(a.expired());
  EXPECT_NE(store.Get("backup-a"), nullptr);
}

// A call that runs longer than the idle limit keeps its snapshot for the
// calls after it: the idle time starts once no call holds it.
TEST(SnapshotStoreTest, ACallLongerThanTheIdleLimitKeepsItsSnapshot) {
  auto now = std::chrono::steady_clock::time_point{};
  SnapshotLimits limits;
  limits.idle = 2s;
  SnapshotStore store(limits, [&] { return now; }, /*dropInBackground=*/false);

  std::shared_ptr<BackupSnapshot> held = store.Get("round");
  now += 7s;  // the call still runs
  EXPECT_EQ(store.DropExpired(), 0u);
  held.reset();  // it ends; the next call comes a second later
  now += 1s;
  EXPECT_EQ(store.DropExpired(), 0u);
  EXPECT_EQ(store.Held(), (std::vector<std::string>{"round"}));
  // No call for the idle limit: it goes.
  now += 2s;
  EXPECT_EQ(store.DropExpired(), 1u);
}

// Backups that run side by side: a new one pushes out the listing used
// least recently that no call holds, never one a call is using (it lists
// on its own instead), and a backup that lists anew for every Cluster
// takes no slot.
TEST(SnapshotStoreTest, EvictionSparesListingsInUse) {
  auto now = std::chrono::steady_clock::time_point{};
  SnapshotLimits limits;
  limits.maxSnapshots = 2;
  SnapshotStore store(limits, [&] { return now; }, /*dropInBackground=*/false);
  EXPECT_EQ(SnapshotLimits().maxSnapshots, kMaxSnapshotsHeld);
  EXPECT_GE(kMaxSnapshotsHeld, 3u);

  auto a = store.Get("backup-a");  // held by a call in flight
  now += 1min;
  auto b = store.Get("backup-b");
  now += 1min;
  store.Get("backup-a");  // a used again: b is now the least recent
  EXPECT_EQ(store.Get("backup-c"), nullptr);  // both in use: c lists on its own
  EXPECT_EQ(store.Held(), (std::vector<std::string>{"backup-a", "backup-b"}));

  b.reset();  // b's call ended
  auto c = store.Get("backup-c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(store.Held(), (std::vector<std::string>{"backup-a", "backup-c"}));

  // Least recent use, not age, chooses among those free.
  a.reset();
  c.reset();
  now += 1min;
  store.Get("backup-a");
  now += 1min;
  store.Get("backup-d");
  EXPECT_EQ(store.Held(), (std::vector<std::string>{"backup-a", "backup-d"}));

  // A per-cluster backup keeps its configuration only and takes no slot
  // (its first call still needed room for its snapshot: a went).
  store.Get("backup-e");
  store.MarkConfigurationOnly("backup-e");
  now += 1min;
  store.Get("backup-f");
  EXPECT_EQ(store.Held(), (std::vector<std::string>{"backup-d", "backup-e", "backup-f"}));
}

TEST(SnapshotStoreTest, TheBackgroundThreadDropsIdleSnapshots) {
  SnapshotLimits limits;
  limits.idle = 50ms;
  SnapshotStore store(limits);
  std::weak_ptr<BackupSnapshot> held = store.Get("backup-a");
  EXPECT_TRUE(Eventually([&] { return store.Held().empty() && held.expired(); }));
}

}  // namespace
}  // namespace cbp::core
