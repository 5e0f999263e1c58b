// Concurrent first lookups of one name; run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "plugin/framework/server_mux.h"

namespace cbp {
namespace {

constexpr int kThreads = 16;

// Twenty rounds, each with a fresh mux, give the race on the first lookup twenty chances to show.
// The initializer must run once per round, however many threads ask for the name.
TEST(ServerMuxConcurrencyTest, ManyFirstLookupsCreateOneInstance) {
  for (int round = 0; round < 20; ++round) {
    ServerMux mux("BackupItemAction", NewPluginLogger());
    std::atomic<int> calls{0};
    mux.Register("ex.io/a", [&](const FieldLogger&) -> Result<Handler> {
      calls.fetch_add(1);
      // Yielding in the middle of creation gives other threads a chance to enter GetHandler while
      // the instance is not yet stored.
      std::this_thread::yield();
      return std::make_shared<int>(round);
    });
    std::barrier start(kThreads);
    // Each thread writes only its own slot, so the vector needs no lock; the joins below make the
    // slots readable here.
    std::vector<std::shared_ptr<int>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        auto got = mux.GetHandler("ex.io/a");
        if (got) seen[t] = std::any_cast<std::shared_ptr<int>>(*got);
        (void)mux.Names();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 1);
    for (const auto& s : seen) EXPECT_EQ(s, seen.front());
  }
}

// Sixteen lookups meet an initializer that fails four times. Failures must not be remembered and a
// success must be: calls 1 to 4 fail, call 5 creates the instance, and the other 11 threads share
// it.
TEST(ServerMuxConcurrencyTest, FailingCreationIsRetriedUntilItSucceeds) {
  ServerMux mux("BackupItemAction", NewPluginLogger());
  std::atomic<int> calls{0};
  mux.Register("ex.io/a", [&](const FieldLogger&) -> Result<Handler> {
    // The first four attempts fail; every later one would succeed.
    if (calls.fetch_add(1) < 4) return Fail(Error::New("not yet"));
    return std::make_shared<int>(1);
  });
  std::barrier start(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::shared_ptr<int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      auto got = mux.GetHandler("ex.io/a");
      if (got) {
        seen[t] = std::any_cast<std::shared_ptr<int>>(*got);
      } else {
        failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 4);
  EXPECT_EQ(calls.load(), 5);
  std::shared_ptr<int> instance;
  for (const auto& s : seen) {
    // A null slot belongs to a thread whose lookup failed.
    if (!s) continue;
    if (!instance) instance = s;
    EXPECT_EQ(s, instance);
  }
}

}  // namespace
}  // namespace cbp
