/*
 * Exercises the broker that holds connection messages by service id until someone claims them. The
 * tests start a broker with a given hold time, deliver messages, and then claim them, let them
 * expire, or close the broker under a waiting claim. HeldCount shows whether anything is left
 * behind.
 */
#include "plugin/framework/transport/broker.h"

#include <gtest/gtest.h>

#include <thread>

namespace cbp {
namespace {

using namespace std::chrono_literals;

// The knock submessage is created only on request, because mutable_knock() alone would already
// mark it as present.
plugin::ConnInfo Info(std::uint32_t id, const std::string& address, bool knock = false) {
  plugin::ConnInfo info;
  info.set_service_id(id);
  info.set_network("unix");
  info.set_address(address);
  if (knock) info.mutable_knock()->set_knock(true);
  return info;
}

// Claims run in the opposite order to the deliveries, so matching must go by id and not by
// arrival.
TEST(BrokerTest, HoldsMessagesForTheirServiceUntilClaimed) {
  Broker broker(5s);
  broker.Start();
  ASSERT_TRUE(broker.Deliver(Info(7, "/a")));
  ASSERT_TRUE(broker.Deliver(Info(9, "/b")));
  auto b = broker.Claim(9, 1s);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->address(), "/b");
  auto a = broker.Claim(7, 1s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->address(), "/a");
  EXPECT_EQ(broker.HeldCount(), 0u);
}

TEST(BrokerTest, UnclaimedMessagesAreDropped) {
  Broker broker(100ms);
  broker.Start();
  ASSERT_TRUE(broker.Deliver(Info(1, "/x")));
  ASSERT_TRUE(broker.Deliver(Info(2, "", /*knock=*/true)));
  EXPECT_EQ(broker.HeldCount(), 2u);
  // Polls for up to 3 s instead of sleeping just past the 100 ms hold time, so a slow machine does
  // not fail the test.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (broker.HeldCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(broker.HeldCount(), 0u);
  auto late = broker.Claim(1, 50ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "timeout waiting for connection info");
}

TEST(BrokerTest, ClosedBrokerRefusesEverything) {
  Broker broker(5s);
  broker.Start();
  ASSERT_TRUE(broker.Deliver(Info(1, "/x")));
  std::optional<std::string> waiterError;
  std::thread waiter([&] {
    auto r = broker.Claim(3, 10s);
    if (!r) waiterError = r.error().Text();
  });
  // Gives the waiter time to block in Claim. Its 10 s timeout is far longer than the test, so
  // Close has to wake it.
  std::this_thread::sleep_for(20ms);
  broker.Close();
  waiter.join();
  EXPECT_EQ(waiterError, "broker closed");
  EXPECT_EQ(broker.Deliver(Info(1, "/y")).error().Text(), "broker closed");
  EXPECT_EQ(broker.Claim(1, 10ms).error().Text(), "broker closed");
  EXPECT_EQ(broker.HeldCount(), 0u);
  broker.Close();  // again: no effect
}

}  // namespace
}  // namespace cbp
