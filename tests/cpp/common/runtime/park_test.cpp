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

// One attempt of a wait, as a task of a one-worker runtime (the task and what it starts share that
// worker): Asio's spare blocks taken, so that its allocations reach the allocator, `arm()` makes
// some of the task's allocations fail, and the task reports what `wait()` gave, or "no memory".
// Queued behind the task's first step on the same worker, its failures end once the task parked
// (or failed), before anything else runs there; `let_through()` then lets a task that parked go on.
struct Attempt {
  std::string what;
  bool failed = false;  // an allocation was made to fail
};

template <class Arm, class Wait, class LetThrough>
Attempt attempt_failing(Runtime& rt, Arm arm, Wait wait, LetThrough let_through) {
  std::promise<std::string> outcome;
  auto got = outcome.get_future();
  const auto failed_before = quorvane::testing::failed_allocations();
  rt.spawn([](Arm arm, Wait wait, std::promise<std::string>& outcome) -> awaitable<void> {
    auto taken = std::make_unique<quorvane::testing::AsioBlocksTaken>();
    arm();
    std::string what;
    try {
      what = co_await wait();
    } catch (const std::bad_alloc&) {
      what = "no memory";
    }
    quorvane::testing::allow_allocations();
    taken.reset();
    outcome.set_value(what);
  }(std::move(arm), std::move(wait), outcome));
  std::atomic<bool> allowed{false};
  boost::asio::post(rt.executor(), [&allowed] {
    quorvane::testing::allow_allocations();
    allowed = true;
  });
  if (!quorvane::testing::eventually([&] { return allowed.load(); })) return {"the worker never came back", false};
  const bool failed = quorvane::testing::failed_allocations() > failed_before;
  if (got.wait_for(std::chrono::seconds(0)) != std::future_status::ready) let_through();
  if (got.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {"the task never ended", failed};
  return {got.get(), failed};
}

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
  auto rt = test_support::make_runtime(1);
  int failed_in_task = 0;
  for (long k = 0;; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
    Semaphore sem(0);
    const Attempt a = attempt_failing(
        *rt, [k] { quorvane::testing::fail_allocations_from(k); },
        [sem]() -> awaitable<std::string> {
          auto permit = co_await sem.acquire(1);
          if (permit) permit->forget();
          co_return permit ? "acquired" : "refused";
        },
        [&sem] { sem.add_permits(1); });
    if (!a.failed) {
      EXPECT_EQ(a.what, "acquired");
      break;  // the wait took fewer allocations than k
    }
    if (a.what == "no memory") {
      ++failed_in_task;
      // Nobody waits on the semaphore any more: a permit given back stays there for the taking.
      sem.add_permits(1);
      EXPECT_TRUE(sem.try_acquire(1).has_value()) << "the permit went to a wait that had failed";
    } else {
      EXPECT_EQ(a.what, "acquired");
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
    const Attempt a = attempt_failing(
        *rt, [k] { quorvane::testing::fail_allocations_from(k); },
        [w, leave]() -> awaitable<std::string> {
          // Handed over, then taken out of the queue: found gone, it is not completed again.
          auto on_cancel = [w, leave] {
            leave->ran = true;
            leave->while_thrown = std::uncaught_exceptions() > 0;
            w->complete();
          };
          const auto ec = co_await detail::park(w, on_cancel);
          co_return ec ? ec.message() : "handed over";
        },
        [&w] { w->complete(); });
    if (!a.failed) {
      EXPECT_EQ(a.what, "handed over");
      EXPECT_FALSE(leave->ran);
      break;  // the wait took fewer allocations than k
    }
    if (leave->ran && !leave->while_thrown) {
      // The wait's frames were made and it could not park.
      EXPECT_EQ(a.what, "handed over") << "the hand-over that came before the wait left its queue was lost";
      ++taken_without_parking;
    }
  }
  EXPECT_GE(taken_without_parking, 1) << "no wait failed to park";
}

// A permit given back at the very moment a wait of the semaphore fails for want of memory goes to
// that wait while it is still in line; the wait's failure then leaves with nobody to take it, and
// the permit goes back to the semaphore. Lost, it would shrink the semaphore for good (an
// upstream's connection slots, the global connection limit).
//
// Each of the wait's coroutine frames fails in turn (Asio's blocks of 128 bytes or more alone:
// never the line's own bookkeeping, taken under the semaphore's lock), and the permit is given
// back just before the failure, on the same thread.
TEST(ParkTest, APermitGrantedToAWaitFailingForWantOfMemoryGoesBackToTheSemaphore) {
  auto rt = test_support::make_runtime(1);
  struct Given {
    Semaphore sem{0};
    bool in_line = false;  // the wait was in line when the permit came
  };
  int failed_in_line = 0;
  for (long k = 0;; ++k) {
    SCOPED_TRACE("frame " + std::to_string(k) + " fails");
    auto given = std::make_shared<Given>();
    const Attempt a = attempt_failing(
        *rt,
        [k, g = given.get()] {
          quorvane::testing::on_next_failure(
              [](void* p) {
                auto* g = static_cast<Given*>(p);
                g->in_line = g->sem.waiters() == 1;
                g->sem.add_permits(1);
              },
              g);
          quorvane::testing::fail_one_asio_block_of_at_least(k, 128);
        },
        [sem = given->sem]() -> awaitable<std::string> {
          auto permit = co_await sem.acquire(1);
          if (permit) permit->forget();
          co_return permit ? "acquired" : "refused";
        },
        [&given] { given->sem.add_permits(1); });
    if (!a.failed) {
      EXPECT_EQ(a.what, "acquired");
      break;  // the wait made fewer frames than k
    }
    if (a.what == "no memory") {
      EXPECT_EQ(given->sem.available(), 1u) << "the permit given back as the wait failed was lost";
      if (given->in_line) ++failed_in_line;
    } else {
      EXPECT_EQ(a.what, "acquired");
      EXPECT_EQ(given->sem.available(), 0u);
    }
    EXPECT_EQ(given->sem.waiters(), 0u);
  }
  EXPECT_GE(failed_in_line, 1) << "no frame of the wait failed while it was in line";
}

}  // namespace
}  // namespace quorvane::rt
