#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <string>
#include <thread>

#include "common/runtime/broadcast.h"
#include "common/runtime/join_set.h"
#include "common/runtime/oneshot.h"
#include "common/runtime/sleep.h"
#include "common/runtime/test_runtime.h"
#include "support/eventually.h"
#include "support/failing_allocations.h"

namespace quorvane::rt {
namespace {

using boost::asio::awaitable;

TEST(OneShotTest, ValueSenderDroppedAndReceiverDropped) {
  auto rt = test_support::make_runtime();
  {
    auto ch = oneshot<std::string>();
    std::thread t([tx = std::move(ch.first)]() mutable { EXPECT_TRUE(tx.send("v")); });
    EXPECT_EQ(rt->block_on(ch.second.recv()), std::optional<std::string>("v"));
    t.join();
  }
  {
    auto ch = oneshot<std::string>();
    std::thread t([tx = std::move(ch.first)]() mutable {});  // dropped unsent
    t.join();
    EXPECT_EQ(rt->block_on(ch.second.recv()), std::nullopt);
  }
  {
    auto ch = oneshot<int>();
    { auto rx = std::move(ch.second); }
    EXPECT_FALSE(ch.first.receiver_alive());
    EXPECT_FALSE(ch.first.send(1));
  }
}

TEST(BroadcastTest, EveryReceiverSeesLaterValuesAndLagIsReported) {
  auto rt = test_support::make_runtime();
  using R = BroadcastRecv<int>;
  auto tx = std::make_unique<Broadcast<int>>(2);
  EXPECT_EQ(tx->send(0), 0u);  // nobody listens: dropped
  auto a = tx->subscribe();
  EXPECT_EQ(tx->send(1), 1u);
  auto b = tx->subscribe();
  EXPECT_EQ(tx->send(2), 2u);
  EXPECT_EQ(tx->send(3), 2u);
  tx.reset();  // last sender gone

  struct Step {
    R::Status status;
    int value;
    std::uint64_t missed;
  };
  auto drain = [&](BroadcastReceiver<int>& rx) {
    std::vector<Step> got;
    rt->block_on([&]() -> awaitable<void> {
      for (;;) {
        auto r = co_await rx.recv();
        got.push_back({r.status, r.value.value_or(-1), r.missed});
        if (r.status == R::Status::Closed) break;
      }
    }());
    return got;
  };
  auto ga = drain(a);
  ASSERT_EQ(ga.size(), 4u);
  EXPECT_EQ(ga[0].status, R::Status::Lagged);  // 1 fell out of the ring of two
  EXPECT_EQ(ga[0].missed, 1u);
  EXPECT_EQ(ga[1].value, 2);
  EXPECT_EQ(ga[2].value, 3);
  EXPECT_EQ(ga[3].status, R::Status::Closed);
  auto gb = drain(b);
  ASSERT_EQ(gb.size(), 3u);
  EXPECT_EQ(gb[0].value, 2);
  EXPECT_EQ(gb[1].value, 3);
}

TEST(BroadcastTest, WaitingReceiverIsWokenBySend) {
  auto rt = test_support::make_runtime();
  Broadcast<std::string> tx(4);
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.try_recv().has_value());
  std::thread sender;
  auto r = rt->block_on([&]() -> awaitable<BroadcastRecv<std::string>> {
    sender = std::thread([tx] { tx.send("hello"); });
    co_return co_await rx.recv();
  }());
  sender.join();
  EXPECT_EQ(r.status, BroadcastRecv<std::string>::Status::Value);
  EXPECT_EQ(r.value, std::optional<std::string>("hello"));
  EXPECT_EQ(tx.receiver_count(), 1u);
}

awaitable<int> forever() {
  (void)co_await sleep_for(std::chrono::hours(24));
  co_return -1;
}

TEST(JoinSetTest, NextInFinishOrderThenAbortTheRest) {
  auto rt = test_support::make_runtime();
  rt->block_on([&]() -> awaitable<void> {
    JoinSet<int> set(rt->executor());
    set.spawn(forever());
    set.spawn([]() -> awaitable<int> { co_return 7; }());
    set.spawn(forever());
    set.spawn([]() -> awaitable<int> {
      throw std::runtime_error("leg failed");
      co_return 0;
    }());
    std::vector<std::string> seen;
    for (int i = 0; i < 2; ++i) {
      auto r = co_await set.next();
      if (!r) break;
      seen.push_back(r->ok() ? std::to_string(**r) : r->error().message);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"7", "leg failed"}));
    EXPECT_EQ(set.len(), 2u);
    set.abort_all();
    for (int i = 0; i < 2; ++i) {
      auto r = co_await set.next();
      EXPECT_TRUE(r && !r->ok());
      if (r && !r->ok()) {
        EXPECT_TRUE(r->error().is_cancelled());
      }
    }
    EXPECT_FALSE((co_await set.next()).has_value());
    EXPECT_TRUE(set.empty());
  }());
}

TEST(JoinSetTest, DroppingTheSetAbortsItsLegs) {
  auto rt = test_support::make_runtime();
  rt->block_on([&]() -> awaitable<void> {
    { 
      JoinSet<int> set(rt->executor());
      set.spawn(forever());
    }
    co_return;
  }());
  // The aborted leg ends; nothing of it is left running.
  EXPECT_TRUE(quorvane::testing::eventually([&] { return rt->metrics().num_alive_tasks == 0; }));
}

TEST(JoinSetTest, ALegTheRuntimeDropsUnresumedReportsCancelledInsteadOfBeingWaitedForForGood) {
  // The leg waits on a channel that a thread outside the runtime ends, with a value or by
  // dropping its sender (in a destructor, where nothing may throw); waking the leg takes one
  // allocation there, which fails: the runtime lets the leg's task go.
  for (const bool send : {true, false}) {
    SCOPED_TRACE(send ? "a value is sent" : "the sender is dropped");
    auto rt = test_support::make_runtime();
    auto [tx, rx] = oneshot<int>();
    const auto failed_before = quorvane::testing::failed_allocations();
    auto got = rt->block_on([&, rx = std::move(rx)]() mutable -> awaitable<std::optional<JoinSet<int>::Outcome>> {
      JoinSet<int> set(rt->executor());
      set.spawn([](OneShotReceiver<int> rx) -> awaitable<int> {
        auto v = co_await rx.recv();
        co_return v.value_or(-1);
      }(std::move(rx)));
      std::jthread ender([&tx, send] {
        // Once the leg is parked: a value sent earlier would need no wake-up.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        quorvane::testing::fail_one_allocation(0);
        if (send) {
          (void)tx.send(5);
        } else {
          const auto gone = std::move(tx);
        }
      });
      co_return co_await set.next();
    }());
    ASSERT_EQ(quorvane::testing::failed_allocations(), failed_before + 1) << "the wake-up took no allocation";
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->ok());
    EXPECT_TRUE(got->error().is_cancelled());
  }
}

// Whichever allocation of a wake-up fails, on a worker of the runtime or on a thread outside it,
// the woken task either resumes or goes (its leg then reports Cancelled): a strand that queued
// the resumption and then could not schedule itself would hold the task, and every later handler
// of the strand, for good.
TEST(JoinSetTest, AWakeUpWhoseAllocationFailsLeavesNoStrandLocked) {
  for (const bool from_worker : {true, false}) {
    for (long k = 0;; ++k) {
      SCOPED_TRACE(std::string(from_worker ? "woken on the worker" : "woken outside the runtime") + ", allocation " +
                   std::to_string(k) + " of the wake-up fails");
      // One worker: the leg parks before the set's spawn returns.
      auto rt = test_support::make_runtime(1);
      auto [tx, rx] = oneshot<int>();
      std::atomic<long> failed_in_wake{0};
      auto done = std::make_shared<std::promise<std::optional<JoinSet<int>::Outcome>>>();
      auto ended = done->get_future();
      rt->spawn([](RuntimeHandle h, OneShotSender<int> tx, OneShotReceiver<int> rx, bool from_worker, long k,
                   std::atomic<long>* failed_in_wake,
                   std::shared_ptr<std::promise<std::optional<JoinSet<int>::Outcome>>> done) -> awaitable<void> {
        JoinSet<int> set(h.executor());
        set.spawn([](OneShotReceiver<int> rx) -> awaitable<int> {
          auto v = co_await rx.recv();
          co_return v.value_or(-1);
        }(std::move(rx)));
        auto wake = [&tx, k, failed_in_wake] {
          const auto before = quorvane::testing::failed_allocations();
          quorvane::testing::fail_one_allocation(k);
          (void)tx.send(5);
          quorvane::testing::allow_allocations();
          *failed_in_wake = quorvane::testing::failed_allocations() - before;
        };
        if (from_worker) {
          wake();
        } else {
          std::jthread(wake).join();
        }
        done->set_value(co_await set.next());
      }(rt->handle(), std::move(tx), std::move(rx), from_worker, k, &failed_in_wake, std::move(done)));
      ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready)
          << "the woken leg neither resumed nor went";
      auto got = ended.get();
      ASSERT_TRUE(got.has_value());
      if (failed_in_wake == 0) {
        // The wake-up took fewer allocations than k: it went through.
        ASSERT_TRUE(got->ok());
        EXPECT_EQ(got->value(), 5);
        EXPECT_GE(k, 1) << "the wake-up took no allocation";
        break;
      }
      if (!got->ok()) {
        EXPECT_TRUE(got->error().is_cancelled());
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::rt
