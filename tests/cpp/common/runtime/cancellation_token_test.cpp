/*
 * Checks the cancellation token's rules. Cancelling a token reaches its descendants but not its
 * parent or siblings. An awaiter parked on a child wakes when another thread cancels an ancestor.
 * `until_cancelled` yields the task's value, or `std::nullopt` once the token ends first.
 * `waiters()` counts exactly the waits parked on the token at the moment it is read.
 */
#include "common/runtime/cancellation_token.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/runtime/sleep.h"
#include "common/runtime/test_runtime.h"
#include "support/eventually.h"

namespace quorvane::rt {
namespace {

using boost::asio::awaitable;

// Only the cancelled node and the nodes below it change; the root's later cancel reaches the
// sibling, and any child taken afterwards starts out cancelled.
TEST(CancellationTokenTest, ChildrenFollowTheirParentButNotTheOtherWay) {
  CancellationToken root;
  auto child = root.child_token();
  auto grandchild = child.child_token();
  auto sibling = root.child_token();
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());
  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child_token().is_cancelled());  // born cancelled
  auto copy = root;
  EXPECT_TRUE(copy == root);
}

TEST(CancellationTokenTest, AwaitersWakeWhenAnotherThreadCancels) {
  auto rt = test_support::make_runtime();
  CancellationToken token;
  auto child = token.child_token();
  std::thread canceller;
  bool woke = rt->block_on([&]() -> awaitable<bool> {
    // The thread gets a copy of the token, and cancelling that copy wakes `child`. Starting the
    // thread inside the coroutine lets the cancel land before or after `child` parks; either order
    // must end with `woke` true.
    canceller = std::thread([token] { token.cancel(); });
    co_await child.cancelled();
    co_return child.is_cancelled();
  }());
  // Join before asserting, since destroying a joinable `std::thread` calls `std::terminate`.
  canceller.join();
  EXPECT_TRUE(woke);
  // Already cancelled: completes at once.
  rt->block_on(token.cancelled());
}

TEST(CancellationTokenTest, UntilCancelledPicksTheFirstToEnd) {
  auto rt = test_support::make_runtime();
  CancellationToken live;
  CancellationToken dead;
  dead.cancel();
  auto value = []() -> awaitable<int> { co_return 5; };
  auto forever = []() -> awaitable<int> {
    (void)co_await sleep_for(std::chrono::hours(24 * 365 * 100));
    co_return 1;
  };
  EXPECT_EQ(rt->block_on(until_cancelled(live, value())), std::optional<int>(5));
  // An already cancelled token gives `std::nullopt` even though `value()` would finish at once.
  EXPECT_EQ(rt->block_on(until_cancelled(dead, value())), std::nullopt);
  // The token wins over a sleeping task, which is woken and dropped.
  std::thread canceller;
  auto r = rt->block_on([&]() -> awaitable<std::optional<int>> {
    canceller = std::thread([live] { live.cancel(); });
    co_return co_await until_cancelled(live, forever());
  }());
  canceller.join();
  EXPECT_EQ(r, std::nullopt);
}

TEST(CancellationTokenTest, WaitersAreTheWaitsParkedOnItNow) {
  auto rt = test_support::make_runtime();
  CancellationToken token, early;
  EXPECT_EQ(token.waiters(), 0u);
  // Two waits parked on the token; one of them ends first, through the other token.
  rt->spawn(token.cancelled());
  // This wait also ends when `early` is cancelled, and it must then leave `token`'s count, taking
  // it from 2 to 1.
  rt->spawn(until_cancelled(early, token.cancelled()));
  // The spawned waits park on the runtime's workers later, so the count is polled.
  ASSERT_TRUE(quorvane::testing::eventually([&] { return token.waiters() == 2; })) << token.waiters();
  early.cancel();
  ASSERT_TRUE(quorvane::testing::eventually([&] { return token.waiters() == 1; })) << token.waiters();
  token.cancel();
  // Cancelling releases every parked wait before `cancel()` returns, so no polling is needed here.
  EXPECT_EQ(token.waiters(), 0u);
  rt->block_on(token.cancelled());  // completes at once, parking nothing
  EXPECT_EQ(token.waiters(), 0u);
}

}  // namespace
}  // namespace quorvane::rt
