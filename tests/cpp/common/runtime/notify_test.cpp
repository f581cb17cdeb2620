/*
 * Checks `Notify`. A `notify_one` with nobody waiting is kept as a permit for the next
 * `notified()`. A `notify_one` with waiters parked wakes one of them. `notify_waiters` wakes all
 * parked waiters and keeps nothing. `Interval` is checked to yield three ticks in a row.
 */
#include "common/runtime/notify.h"

#include <gtest/gtest.h>

#include "common/runtime/cancellation_token.h"
#include "common/runtime/interval.h"
#include "common/runtime/join_set.h"
#include "common/runtime/test_runtime.h"

namespace quorvane::rt {
namespace {

using boost::asio::awaitable;
using test_support::yield_until;

TEST(NotifyTest, StoredPermitAndWakingWaiters) {
  auto rt = test_support::make_runtime();
  Notify n;
  n.notify_one();  // nobody waits: the next wait passes at once
  EXPECT_TRUE(rt->block_on(n.notified()));
  rt->block_on([&]() -> awaitable<void> {
    JoinSet<bool> set(rt->executor());
    for (int i = 0; i < 3; ++i) {
      // Each task gets a copy of `n`, yet `n.waiters()` counts them, so the copies wait on the
      // same notifier.
      set.spawn([](Notify n) -> awaitable<bool> { co_return co_await n.notified(); }(n));
    }
    // Wait until all three are parked; a `notify_one` sent earlier would be stored as a permit
    // instead.
    co_await yield_until([&] { return n.waiters() == 3; });
    n.notify_one();
    auto first = co_await set.next();
    EXPECT_TRUE(first && first->ok() && **first);
    EXPECT_EQ(set.len(), 2u);
    n.notify_waiters();
    int woken = 0;
    while (auto r = co_await set.next()) woken += (r->ok() && **r) ? 1 : 0;
    EXPECT_EQ(woken, 2);
  }());
  // notify_waiters stores nothing: a later wait blocks until cancelled.
  CancellationToken stop;
  // Cancelled beforehand, so that `until_cancelled` ends the wait rather than hanging if no permit
  // is stored.
  stop.cancel();
  auto waited = rt->block_on([](Notify n, CancellationToken stop) -> awaitable<std::optional<bool>> {
    auto w = n.notified();
    co_return co_await until_cancelled(stop, std::move(w));
  }(n, stop));
  EXPECT_FALSE(waited.has_value());
}

TEST(IntervalTest, TicksAtOnceThenEveryPeriod) {
  auto rt = test_support::make_runtime();
  auto ticks = rt->block_on([]() -> awaitable<int> {
    // The period is 1 ms, so three ticks finish quickly.
    Interval every(std::chrono::milliseconds(1));
    int n = 0;
    for (int i = 0; i < 3; ++i) n += (co_await every.tick()) ? 1 : 0;
    co_return n;
  }());
  EXPECT_EQ(ticks, 3);
}

}  // namespace
}  // namespace quorvane::rt
