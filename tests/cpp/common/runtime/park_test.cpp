#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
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

}  // namespace
}  // namespace quorvane::rt
