#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>

#include "common/runtime/semaphore.h"
#include "common/runtime/test_runtime.h"
#include "support/asio_blocks_taken.h"
#include "support/eventually.h"
#include "support/failing_allocations.h"

namespace quorvane::rt {
namespace {

using boost::asio::awaitable;

// A wait that cannot park for want of memory fails inside its own task, as any allocation there
// would: the task gets std::bad_alloc and goes on, the process with it, and the wait leaves its
// queue, whether its frame could not be made or it could not park (a permit released afterwards
// is not handed to, nor written into the frame of, a wait that failed). Thrown out of the wait's
// initiation instead, the failure made Asio drop the suspended coroutine, which takes memory again
// inside a destructor: with none left, the process ended.
//
// Every allocation of the worker fails from the k-th on, for each k, with Asio's spare blocks taken
// so that its allocations fail too, until the wait parked or failed; the worker's own failures end
// there, on its next step.
TEST(ParkTest, AWaitWithoutMemoryToParkFailsInItsTaskAndLeavesItsQueue) {
  auto rt = test_support::make_runtime(1);  // one worker: the task and what it starts share it
  int failed_in_task = 0;
  for (long k = 0;; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
    Semaphore sem(0);
    std::promise<const char*> outcome;
    auto got = outcome.get_future();
    const auto failed_before = quorvane::testing::failed_allocations();
    rt->spawn([](Semaphore sem, long k, std::promise<const char*>& outcome) -> awaitable<void> {
      auto taken = std::make_unique<quorvane::testing::AsioBlocksTaken>();
      quorvane::testing::fail_allocations_from(k);
      const char* what = nullptr;
      try {
        auto permit = co_await sem.acquire(1);
        what = permit ? "acquired" : "refused";
        if (permit) permit->forget();
      } catch (const std::bad_alloc&) {
        what = "no memory";
      }
      quorvane::testing::allow_allocations();
      taken.reset();
      outcome.set_value(what);
    }(sem, k, outcome));
    // Queued behind the task's first step, on the same worker: its failures end once the task
    // parked (or failed), before anything else runs there.
    std::atomic<bool> allowed{false};
    boost::asio::post(rt->executor(), [&allowed] {
      quorvane::testing::allow_allocations();
      allowed = true;
    });
    ASSERT_TRUE(quorvane::testing::eventually([&] { return allowed.load(); }));
    const bool failed = quorvane::testing::failed_allocations() > failed_before;
    if (got.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      sem.add_permits(1);  // the task parked: let it through
    }
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the task never ended";
    const std::string what = got.get();
    if (!failed) {
      EXPECT_EQ(what, "acquired");
      break;  // the wait took fewer allocations than k
    }
    if (what == "no memory") {
      ++failed_in_task;
      // Nobody waits on the semaphore any more: a permit given back stays there for the taking.
      sem.add_permits(1);
      EXPECT_TRUE(sem.try_acquire(1).has_value()) << "the permit went to a wait that had failed";
    } else {
      EXPECT_EQ(what, "acquired");
    }
  }
  EXPECT_GE(failed_in_task, 2) << "no allocation of the wait itself failed";
}


// A wait that could not park leaves its owner's queue first and only then looks for what it was
// handed: an owner's hand-over that came just before the leave (which then finds the wait gone from
// the queue) went to this wait alone, and is lost unless the wait takes it. Looked for before the
// leave, a hand-over landing between the two was missed and the wait failed, holding it.
//
// The owner here hands over at the last moment, inside the leave itself, before it looks for the
// wait in its queue. Every allocation of the worker fails from the k-th on, for each k, as above.
TEST(ParkTest, AWaitThatCouldNotParkTakesWhatItsOwnerHandedOverBeforeItLeft) {
  auto rt = test_support::make_runtime(1);
  struct Leave {
    bool ran = false;
    bool while_thrown = false;  // the wait's frames could not be made: its failure was on its way out
  };
  int taken_without_parking = 0;
  for (long k = 0;; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
    auto w = std::make_shared<detail::Waiter>();
    auto leave = std::make_shared<Leave>();
    std::promise<std::string> outcome;
    auto got = outcome.get_future();
    const auto failed_before = quorvane::testing::failed_allocations();
    rt->spawn([](std::shared_ptr<detail::Waiter> w, std::shared_ptr<Leave> leave, long k,
                 std::promise<std::string>& outcome) -> awaitable<void> {
      // Handed over, then taken out of the queue: found gone, it is not completed again.
      auto on_cancel = [w, leave] {
        leave->ran = true;
        leave->while_thrown = std::uncaught_exceptions() > 0;
        w->complete();
      };
      auto taken = std::make_unique<quorvane::testing::AsioBlocksTaken>();
      quorvane::testing::fail_allocations_from(k);
      std::string what;
      try {
        const auto ec = co_await detail::park(w, on_cancel);
        what = ec ? ec.message() : "handed over";
      } catch (const std::bad_alloc&) {
        what = "no memory";
      }
      quorvane::testing::allow_allocations();
      taken.reset();
      outcome.set_value(what);
    }(w, leave, k, outcome));
    std::atomic<bool> allowed{false};
    boost::asio::post(rt->executor(), [&allowed] {
      quorvane::testing::allow_allocations();
      allowed = true;
    });
    ASSERT_TRUE(quorvane::testing::eventually([&] { return allowed.load(); }));
    const bool failed = quorvane::testing::failed_allocations() > failed_before;
    if (got.wait_for(std::chrono::seconds(0)) != std::future_status::ready) w->complete();  // parked: hand over
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the task never ended";
    const std::string what = got.get();
    if (!failed) {
      EXPECT_EQ(what, "handed over");
      EXPECT_FALSE(leave->ran);
      break;  // the wait took fewer allocations than k
    }
    if (leave->ran && !leave->while_thrown) {
      // The wait's frames were made and it could not park.
      EXPECT_EQ(what, "handed over") << "the hand-over that came before the wait left its queue was lost";
      ++taken_without_parking;
    }
  }
  EXPECT_GE(taken_without_parking, 1) << "no wait failed to park";
}

}  // namespace
}  // namespace quorvane::rt
