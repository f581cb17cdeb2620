#include "proxy/connection_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <vector>

#include "support/run.h"

namespace quorvane::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::settle;
using testing::start;
using Acquired = Result<SlotLease, ProxyError>;

struct Gate : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(Gate, FreeSlotsAreTakenAtOnceAndReleasedSlotsGoToOldestWaiter) {
  ConnectionPool pool(2, clock);
  auto a = start(io, pool.acquire());
  auto b = start(io, pool.acquire());
  auto c = start(io, pool.acquire());
  auto d = start(io, pool.acquire());
  settle(io);
  ASSERT_TRUE(*a && (*a)->ok());
  ASSERT_TRUE(*b && (*b)->ok());
  EXPECT_FALSE(*c);
  EXPECT_FALSE(*d);
  EXPECT_EQ(pool.active(), 2u);
  EXPECT_EQ(pool.queued(), 2u);

  (*a)->value().reset();  // hand-off: straight to c, not to the free permits
  EXPECT_EQ(pool.free_permits(), 0u);
  settle(io);
  ASSERT_TRUE(*c && (*c)->ok());
  EXPECT_FALSE(*d);
  EXPECT_EQ(pool.active(), 2u);

  // A newcomer cannot overtake a waiter that was handed a slot.
  auto e = start(io, pool.acquire());
  (*b)->value().reset();
  settle(io);
  ASSERT_TRUE(*d && (*d)->ok());
  EXPECT_FALSE(*e);

  (*c)->value().reset();
  (*d)->value().reset();
  settle(io);
  ASSERT_TRUE(*e && (*e)->ok());
  (*e)->value().reset();
  EXPECT_EQ(pool.active(), 0u);
  EXPECT_EQ(pool.queued(), 0u);
  EXPECT_EQ(pool.free_permits(), 2u);
}

TEST_F(Gate, FullQueueRefusesAtOnce) {
  ConnectionPool pool(1, clock, /*max_queue_size=*/2);
  std::vector<std::shared_ptr<std::optional<Acquired>>> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(start(io, pool.acquire()));
  settle(io);
  EXPECT_TRUE(*calls[0]);
  EXPECT_FALSE(*calls[1]);
  EXPECT_FALSE(*calls[2]);
  ASSERT_TRUE(*calls[3]);
  EXPECT_EQ((*calls[3])->error().to_string(), "Upstream unavailable: connection queue full");
  EXPECT_EQ(pool.queued(), 2u);
  (*calls[0])->value().reset();
  settle(io);
  (*calls[1])->value().reset();
  settle(io);
  (*calls[2])->value().reset();
}

TEST_F(Gate, ReleaseDropsStaleWaitersAndSkipsAbandonedOnes) {
  ConnectionPool pool(1, clock);
  auto holder = start(io, pool.acquire());
  auto stale = start(io, pool.acquire());
  settle(io);
  clock->advance(31s);  // the first waiter has now waited longer than the queue time-out
  auto live = start(io, pool.acquire());
  settle(io);
  (*holder)->value().reset();
  settle(io);
  ASSERT_TRUE(*stale);
  EXPECT_EQ((*stale)->error().to_string(), "Upstream unavailable: connection pool shutdown");
  ASSERT_TRUE(*live && (*live)->ok());
  EXPECT_EQ(pool.queued(), 0u);
  (*live)->value().reset();
  EXPECT_EQ(pool.free_permits(), 1u);
}

TEST_F(Gate, WaiterTimesOutWithoutSlotAndItsEntryIsSkippedLater) {
  ConnectionPool pool(1, clock, ConnectionPool::kMaxQueueSize, /*queue_timeout_ms=*/1);
  auto holder = start(io, pool.acquire());
  auto waiter = start(io, pool.acquire());
  io.restart();
  while (!*waiter) io.run_one();  // the 1 ms timer
  EXPECT_EQ((*waiter)->error().to_string(), "Request timed out");
  EXPECT_EQ(pool.queued(), 1u);  // its entry waits for the next release
  (*holder)->value().reset();
  EXPECT_EQ(pool.queued(), 0u);
  EXPECT_EQ(pool.free_permits(), 1u);
  EXPECT_EQ(pool.active(), 0u);
}

TEST_F(Gate, NoSlotsMeansEveryCallTimesOut) {
  ConnectionPool pool(0, clock, 2, 1);
  for (int i = 0; i < 2; ++i) {
    auto a = start(io, pool.acquire());
    io.restart();
    while (!*a) io.run_one();
    EXPECT_EQ((*a)->error().to_string(), "Request timed out");
  }
  // No release ever runs, so the dead entries stay and fill the queue.
  auto late = start(io, pool.acquire());
  settle(io);
  ASSERT_TRUE(*late);
  EXPECT_EQ((*late)->error().to_string(), "Upstream unavailable: connection queue full");
  EXPECT_EQ(pool.queued(), 2u);
}

TEST_F(Gate, WaiterIsStaleOnlyAfterMoreThanTheQueueTimeout) {
  struct Case {
    std::chrono::milliseconds waited;
    bool granted;
  };
  for (const auto& c : {Case{30'000ms, true}, Case{30'001ms, false}}) {
    SCOPED_TRACE(c.waited.count());
    ConnectionPool pool(1, clock);
    auto holder = start(io, pool.acquire());
    auto waiter = start(io, pool.acquire());
    settle(io);
    clock->advance(c.waited);
    (*holder)->value().reset();
    settle(io);
    ASSERT_TRUE(*waiter);
    EXPECT_EQ((*waiter)->ok(), c.granted);
    if (c.granted) (*waiter)->value().reset();
    EXPECT_EQ(pool.free_permits(), 1u);
    EXPECT_EQ(pool.queued(), 0u);
  }
}

}  // namespace
}  // namespace quorvane::proxy
