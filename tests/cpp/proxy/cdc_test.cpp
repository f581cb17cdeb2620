/*
 * Tests CdcBus, a fixed-size ring that broadcasts numbered change events to receivers. The
 * requested capacity is rounded up to a power of two. Sequence numbers start at 1 and advance even
 * when nobody listens. A receiver sees only events published after it subscribed. A receiver that
 * falls behind gets one Lagged report with the missed count, then continues from the oldest event
 * still held. `create` refuses sizes that the constructor would otherwise round.
 */
#include "proxy/cdc.h"

#include <gtest/gtest.h>

namespace quorvane::proxy {
namespace {

using Status = CdcBus::Received::Status;

// A receiver's next result without waiting; Empty stands for "nothing ready".
struct Next {
  bool ready;
  CdcBus::Received got;
};
// Uses try_recv, so an empty ring gives `ready == false` instead of blocking.
Next next(CdcBus::Receiver& rx) {
  auto r = rx.try_recv();
  return r ? Next{true, std::move(*r)} : Next{false, {}};
}

TEST(CdcBus, CapacityIsTheNextPowerOfTwo) {
  // 0 and 1 both become 1, an exact power such as 16384 stays as it is, and 3 rounds up to 4.
  const std::pair<std::size_t, std::size_t> cases[] = {{10000, 16384}, {1, 1}, {0, 1}, {16384, 16384}, {3, 4}};
  for (auto [asked, got] : cases) EXPECT_EQ(CdcBus("n", asked).capacity(), got) << asked;
}

TEST(CdcBus, NumbersEveryEventEvenWithoutReceivers) {
  CdcBus bus("node", 4);
  EXPECT_EQ(bus.next_sequence(), 1u);
  EXPECT_EQ(bus.receiver_count(), 0u);
  bus.publish(CdcEventKind::Upsert, "k", "p", "u");
  bus.publish(CdcEventKind::Upsert, "k", "p", "u");
  EXPECT_EQ(bus.next_sequence(), 3u);

  // A receiver sees only what is published after it subscribed.
  auto rx = bus.subscribe();
  EXPECT_EQ(bus.receiver_count(), 1u);
  EXPECT_FALSE(next(rx).ready);
  bus.publish(CdcEventKind::Invalidate, "", "", "");
  auto got = next(rx).got;
  ASSERT_EQ(got.status, Status::Value);
  EXPECT_EQ(got.value->sequence, 3u);
  EXPECT_EQ(got.value->node_id, "node");
  EXPECT_EQ(got.value->kind, CdcEventKind::Invalidate);
  EXPECT_GT(got.value->timestamp_ms, 0u);
}

// The ring holds 4 events, and 7 are published, so the first 3 are overwritten and reported as
// missed. Keys 3 to 6 follow with sequences 4 to 7, each stamped with the manual clock's 5000 ms.
TEST(CdcBus, LaggingReceiverIsToldAndContinuesWithTheOldestHeld) {
  auto clock = std::make_shared<ManualClock>(5'000);
  CdcBus bus("n", 4, clock);
  auto rx = bus.subscribe();
  for (int i = 0; i < 7; ++i) bus.publish(CdcEventKind::Upsert, std::to_string(i), "", "");
  auto lag = next(rx).got;
  ASSERT_EQ(lag.status, Status::Lagged);
  EXPECT_EQ(lag.missed, 3u);
  for (int i = 3; i < 7; ++i) {
    auto got = next(rx).got;
    ASSERT_EQ(got.status, Status::Value);
    EXPECT_EQ(got.value->key_text, std::to_string(i));
    EXPECT_EQ(got.value->sequence, static_cast<std::uint64_t>(i + 1));
    EXPECT_EQ(got.value->timestamp_ms, 5'000u);
  }
  EXPECT_FALSE(next(rx).ready);
}

}  // namespace
}  // namespace quorvane::proxy

namespace quorvane::proxy {
namespace {

// Unlike the constructor, which rounds 0 up to 1, `create` rejects 0 and a size of 2^40.
TEST(CdcBus, ConfiguredSizesOutsideTheRingAreRefused) {
  EXPECT_FALSE(CdcBus::create("n", 0).ok());
  EXPECT_FALSE(CdcBus::create("n", std::uint64_t{1} << 40).ok());
  auto bus = CdcBus::create("n", 10000);
  ASSERT_TRUE(bus.ok());
  EXPECT_EQ((*bus)->capacity(), 16384u);
}

}  // namespace
}  // namespace quorvane::proxy
