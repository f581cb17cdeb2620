#include "common/runtime/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/runtime/blocking_pool.h"
#include "common/runtime/cancellation_token.h"
#include "common/runtime/sleep.h"
#include "common/runtime/test_runtime.h"
#include "support/eventually.h"
#include "support/failing_allocations.h"

namespace quorvane::rt {
namespace {

using test_support::make_runtime;
using test_support::watch_context;

// The ids of this process's threads now.
std::set<std::string> threads() {
  std::set<std::string> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(e.path().filename());
  return ids;
}

std::string name_of(const std::filesystem::path& comm) {
  std::ifstream in(comm);
  std::string name;
  std::getline(in, name);
  return name;
}

// The threads there now that were not in `before` and carry the process's own name, as the ones a
// runtime starts do. Threads of earlier tests may end meanwhile, and named threads (the
// transport's, and the release thread a late free of an earlier test's may start) may come and
// go: neither is one a runtime left.
std::size_t threads_since(const std::set<std::string>& before) {
  const std::string own = name_of("/proc/self/comm");
  std::size_t n = 0;
  for (const std::string& id : threads()) {
    if (!before.contains(id) && name_of("/proc/self/task/" + id + "/comm") == own) ++n;
  }
  return n;
}

TEST(RuntimeTest, WorkerCountFromEnvironment) {
  unsetenv(kWorkerThreadsEnv);
  auto unset = default_worker_threads();
  ASSERT_TRUE(unset.ok());
  EXPECT_GE(*unset, 1u);
  struct Case {
    const char* env;
    bool ok;
    std::size_t n;  // 0 with ok: as if unset
  };
  const Case cases[] = {{"3", true, 3},       {"1", true, 1},        {"0", false, 0},      {"", true, 0},
                        {" ", true, 0},       {" \t\n", true, 0},    {"-2", false, 0},     {"2x", false, 0},
                        {"99999", false, 0},  {"3 ", false, 0},      {" 3", false, 0}};
  for (const auto& c : cases) {
    setenv(kWorkerThreadsEnv, c.env, 1);
    const std::size_t want = c.n != 0 ? c.n : *unset;
    auto n = default_worker_threads();
    ASSERT_EQ(n.ok(), c.ok) << '"' << c.env << '"';
    if (c.ok) {
      EXPECT_EQ(*n, want) << '"' << c.env << '"';
    } else {
      EXPECT_NE(n.error().find(kWorkerThreadsEnv), std::string::npos);
    }
    auto rt = Runtime::create();
    EXPECT_EQ(rt.ok(), c.ok) << '"' << c.env << '"';
    if (c.ok) {
      EXPECT_EQ((*rt)->metrics().num_workers, want);
    }
  }
  unsetenv(kWorkerThreadsEnv);
}

TEST(RuntimeTest, BlockOnReturnsValuesAndRethrows) {
  auto rt = make_runtime();
  EXPECT_EQ(rt->block_on([]() -> boost::asio::awaitable<int> { co_return 41 + 1; }()), 42);
  rt->block_on([]() -> boost::asio::awaitable<void> { co_return; }());
  EXPECT_THROW(rt->block_on([]() -> boost::asio::awaitable<int> {
                 throw std::runtime_error("boom");
                 co_return 0;
               }()),
               std::runtime_error);
}

TEST(RuntimeTest, CurrentRuntimeOnWorkersBlockingThreadsAndEnteredThreads) {
  auto rt = make_runtime();
  EXPECT_FALSE(RuntimeHandle::current().has_value());
  const RuntimeHandle h = rt->handle();
  auto on_worker = rt->block_on([]() -> boost::asio::awaitable<std::optional<RuntimeHandle>> {
    co_return RuntimeHandle::current();
  }());
  ASSERT_TRUE(on_worker.has_value());
  EXPECT_TRUE(*on_worker == h);
  auto on_blocking = rt->block_on([&]() -> boost::asio::awaitable<bool> {
    auto r = co_await h.spawn_blocking([&] { return RuntimeHandle::current() == std::optional<RuntimeHandle>(h); });
    co_return r.ok() && *r;
  }());
  EXPECT_TRUE(on_blocking);
  {
    auto guard = rt->enter();
    EXPECT_TRUE(RuntimeHandle::current().has_value());
  }
  EXPECT_FALSE(RuntimeHandle::current().has_value());
}

TEST(RuntimeTest, SpawnBlockingReportsValuesAndFailures) {
  auto rt = make_runtime();
  const RuntimeHandle h = rt->handle();
  auto [value, failed, unit] = rt->block_on(
      [h]() -> boost::asio::awaitable<std::tuple<TaskResult<int>, TaskResult<int>, TaskResult<void>>> {
        auto a = co_await h.spawn_blocking([] { return 7; });
        auto b = co_await h.spawn_blocking([]() -> int { throw std::runtime_error("bad job"); });
        auto c = co_await h.spawn_blocking([] {});
        co_return std::tuple{std::move(a), std::move(b), std::move(c)};
      }());
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 7);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, JoinError::Kind::Panicked);
  EXPECT_EQ(failed.error().message, "bad job");
  EXPECT_TRUE(unit.ok());
}

TEST(RuntimeTest, BlockingPoolStopsGrowingAtItsCapAndQueuesTheRest) {
  RuntimeOptions o;
  o.worker_threads = 1;
  o.max_blocking_threads = 2;
  auto rt = std::move(Runtime::create(o)).value();
  std::latch release(1);
  std::atomic<int> done{0};
  std::latch all_done(4);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(rt->submit_blocking([&] {
      release.wait();
      ++done;
      all_done.count_down();
    }));
  }
  EXPECT_EQ(rt->metrics().blocking_threads, 2u);
  EXPECT_EQ(done.load(), 0);
  release.count_down();
  all_done.wait();
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(rt->metrics().blocking_threads, 2u);
}

// Thread starters that refuse: the system's refusal, and no memory for the thread's state.
struct Refusal {
  const char* what;
  void (*refuse)();
};
const Refusal kRefusals[] = {
    {"the system refuses the thread",
     [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }},
    {"no memory for the thread", [] { throw std::bad_alloc(); }},
};

// A starter that lets the first `allowed` threads start and refuses the rest as `refusal` does.
ThreadStarter refusing_after(std::size_t allowed, const Refusal& refusal, std::atomic<std::size_t>& asked) {
  return [allowed, &refusal, &asked](std::function<void()> body) {
    if (asked.fetch_add(1) >= allowed) refusal.refuse();
    return std::thread(std::move(body));
  };
}

// A job whose end, run or dropped, is seen.
struct WatchedJob {
  std::shared_ptr<std::atomic<int>> ran = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<std::atomic<int>> alive = ran;
  std::function<void()> job() const {
    return [ran = ran] { ran->fetch_add(1); };
  }
};

TEST(RuntimeTest, AJobNoBlockingThreadCanRunIsDroppedUnrunWhileOthersQueueForTheThreadsThereAre) {
  for (const auto& refusal : kRefusals) {
    SCOPED_TRACE(refusal.what);
    {
      // No thread at all: the job is let go before submit returns, so its owner's guards answer.
      std::atomic<std::size_t> asked{0};
      detail::BlockingPool pool(4, {}, {}, refusing_after(0, refusal, asked));
      WatchedJob w;
      auto job = w.job();
      w.ran.reset();
      EXPECT_FALSE(pool.submit(std::move(job)));
      EXPECT_TRUE(w.alive.expired()) << "the job stays queued with no thread to run it";
      EXPECT_EQ(pool.thread_count(), 0u);
      const auto started = pool.start_thread();
      ASSERT_FALSE(started.ok());
      EXPECT_FALSE(started.error().empty());
    }
    {
      // One thread, busy: the jobs wait for it, and all of them run.
      std::atomic<std::size_t> asked{0};
      detail::BlockingPool pool(4, {}, {}, refusing_after(1, refusal, asked));
      std::latch release(1);
      ASSERT_TRUE(pool.submit([&] { release.wait(); }));
      WatchedJob w;
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.submit(w.job()));
      EXPECT_EQ(pool.thread_count(), 1u);
      EXPECT_GE(asked.load(), 2u) << "no further thread was asked for";
      release.count_down();
      EXPECT_TRUE(quorvane::testing::eventually([&] { return w.ran->load() == 3; }));
    }
  }
}

TEST(RuntimeTest, ARuntimeThatCannotStartTheBlockingThreadsItNeedsIsRefused) {
  const auto before = threads();
  for (const auto& refusal : kRefusals) {
    SCOPED_TRACE(refusal.what);
    std::atomic<std::size_t> asked{0};
    RuntimeOptions o;
    o.worker_threads = 2;
    o.min_blocking_threads = 1;
    o.start_blocking_thread = refusing_after(0, refusal, asked);
    auto rt = Runtime::create(o);
    ASSERT_FALSE(rt.ok());
    EXPECT_EQ(rt.error().rfind("cannot start a blocking thread: ", 0), 0u) << rt.error();
    EXPECT_EQ(threads_since(before), 0u) << "the refused runtime left threads behind";
  }
  // Granted, the thread is there before any job.
  RuntimeOptions o;
  o.worker_threads = 1;
  o.min_blocking_threads = 1;
  auto rt = std::move(Runtime::create(o)).value();
  EXPECT_EQ(rt->metrics().blocking_threads, 1u);
}

TEST(RuntimeTest, SpawnBlockingWithNoThreadToRunTheJobFailsItsAwaiter) {
  for (const auto& refusal : kRefusals) {
    SCOPED_TRACE(refusal.what);
    std::atomic<std::size_t> asked{0};
    RuntimeOptions o;
    o.worker_threads = 1;
    o.start_blocking_thread = refusing_after(0, refusal, asked);
    auto rt = std::move(Runtime::create(o)).value();
    const RuntimeHandle h = rt->handle();
    auto got = rt->block_on([h]() -> boost::asio::awaitable<TaskResult<int>> {
      co_return co_await h.spawn_blocking([] { return 1; });
    }());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), (JoinError{JoinError::Kind::Cancelled, kBlockingJobDropped}));
  }
}

// A job's captures may own other jobs' owners: the job whose destructor submits another job, run
// or dropped, must go outside the pool's lock, or the pool would wait for itself for good.
TEST(RuntimeTest, AJobIsDestroyedOutsideThePoolsLockHoweverItEnds) {
  enum class End { DroppedForWantOfAThread, Run, DroppedAtShutdown };
  const std::pair<End, const char*> cases[] = {
      {End::DroppedForWantOfAThread, "dropped unrun: no thread can start"},
      {End::Run, "run by a pool thread"},
      {End::DroppedAtShutdown, "dropped unrun at shutdown"},
  };
  // Static: a pool left behind still holds its starter.
  static std::atomic<std::size_t> asked[std::size(cases)];
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto [end, what] = cases[i];
    SCOPED_TRACE(what);
    asked[i] = 0;
    // Left behind, not destroyed, when the pool waits for itself: its end would wait as well.
    auto* pool = new detail::BlockingPool(
        1, {}, {}, refusing_after(end == End::DroppedForWantOfAThread ? 0 : 1, kRefusals[0], asked[i]));
    // Submits one more job as it goes; what that submit returned is kept.
    struct Resubmits {
      explicit Resubmits(detail::BlockingPool* p) : pool(p) {}
      Resubmits(const Resubmits&) = delete;
      ~Resubmits() {
        resubmitted.set_value(pool->submit([] {}));
        gone->count_down();
      }
      detail::BlockingPool* pool;
      std::promise<bool> resubmitted;
      std::shared_ptr<std::latch> gone = std::make_shared<std::latch>(1);
    };
    auto job_state = std::make_shared<Resubmits>(pool);
    auto resubmitted = job_state->resubmitted.get_future();
    const auto gone = job_state->gone;
    // On a thread of its own, left behind should it wait for good.
    auto done = std::make_shared<std::promise<bool>>();
    auto ended = done->get_future();
    std::thread([pool, end = end, done, gone, job = [state = std::move(job_state)] {}]() mutable {
      bool as_expected = false;
      switch (end) {
        case End::DroppedForWantOfAThread:
          as_expected = !pool->submit(std::move(job));
          break;
        case End::Run:
          as_expected = pool->submit(std::move(job));
          break;
        case End::DroppedAtShutdown:
          // The one thread stays busy until the queued job has gone.
          as_expected = pool->submit([gone] { gone->wait(); });
          as_expected = pool->submit(std::move(job)) && as_expected;
          pool->shutdown();
          break;
      }
      done->set_value(as_expected);
    }).detach();
    if (ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready ||
        resubmitted.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the job's end waited for the pool's lock";
      continue;
    }
    EXPECT_TRUE(ended.get()) << "what submit returned";
    EXPECT_EQ(resubmitted.get(), end == End::Run) << "what the destructor's submit returned";
    delete pool;
  }
}

// A task that cannot be started for want of memory, wherever its spawn's allocations fail, is
// destroyed unstarted, with the parameters its frame holds (their guards answer whoever waits
// for the task), or runs: a spawn from outside the runtime whose strand queued the task and
// then could not schedule itself would hold the task, neither run nor destroyed, for good. The
// runtime's count of tasks alive comes back to zero either way.
TEST(RuntimeTest, ATaskWhoseSpawnRunsOutOfMemoryRunsOrIsDestroyedWithItsParameters) {
  auto rt = make_runtime(1);
  for (long k = 0;; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " of the spawn fails");
    // Set when the task's frame goes: true when the task ran.
    struct Guard {
      std::shared_ptr<std::promise<bool>> ended;
      bool ran = false;
      Guard(std::shared_ptr<std::promise<bool>> e) : ended(std::move(e)) {}
      Guard(Guard&& o) noexcept : ended(std::move(o.ended)), ran(o.ran) {}
      ~Guard() {
        if (ended) ended->set_value(ran);
      }
    };
    auto ended = std::make_shared<std::promise<bool>>();
    auto gone = ended->get_future();
    const auto before = quorvane::testing::failed_allocations();
    bool threw = false;
    try {
      quorvane::testing::fail_one_allocation(k);
      rt->spawn([](Guard g) -> boost::asio::awaitable<void> {
        g.ran = true;
        co_return;
      }(Guard(std::move(ended))));
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    quorvane::testing::allow_allocations();
    const bool failed = quorvane::testing::failed_allocations() > before;
    ASSERT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the task was neither run nor destroyed";
    const bool ran = gone.get();
    EXPECT_TRUE(quorvane::testing::eventually([&] { return rt->metrics().num_alive_tasks == 0; }))
        << rt->metrics().num_alive_tasks << " tasks counted alive";
    if (!failed) {
      EXPECT_TRUE(ran);
      EXPECT_GE(k, 1) << "the spawn took no allocation";
      break;
    }
    if (threw) {
      EXPECT_FALSE(ran) << "a spawn that threw ran its task";
    }
  }
}

TEST(RuntimeTest, MetricsCountAliveTasks) {
  auto rt = make_runtime();
  std::promise<void> gate;
  std::atomic<bool> ran{false};
  std::latch finished(1);
  // Parameters, not captures: the lambda object is gone once spawn returns.
  rt->spawn([](RuntimeHandle h, std::shared_future<void> gate_f, std::atomic<bool>* ran,
               std::latch* finished) -> boost::asio::awaitable<void> {
    *ran = true;
    // Park on the blocking pool so the task stays alive without holding a worker.
    auto wait_gate = [gate_f] { gate_f.wait(); };
    (void)co_await h.spawn_blocking(std::move(wait_gate));
    finished->count_down();
  }(rt->handle(), gate.get_future().share(), &ran, &finished));
  ASSERT_TRUE(quorvane::testing::eventually([&] { return ran.load(); }));
  EXPECT_EQ(rt->metrics().num_alive_tasks, 1);
  EXPECT_EQ(rt->metrics().global_queue_depth, 0);
  gate.set_value();
  finished.wait();
  EXPECT_TRUE(quorvane::testing::eventually([&] { return rt->metrics().num_alive_tasks == 0; }));
  EXPECT_EQ(rt->metrics().num_workers, 2u);
}

TEST(RuntimeTest, ShutdownDropsPendingTasksAndLeavesNoThreads) {
  const auto before = threads();
  for (int i = 0; i < 5; ++i) {
    auto rt = make_runtime(3);
    (void)rt->submit_blocking([] {});
    rt->spawn([]() -> boost::asio::awaitable<void> {
      (void)co_await sleep_for(std::chrono::hours(1));  // never finishes
    }());
  }
  EXPECT_EQ(threads_since(before), 0u);
}

TEST(RuntimeTest, DestroyedFromItsOwnWorkerOrBlockingThread) {
  for (bool from_blocking : {false, true}) {
    auto rt = make_runtime();
    std::promise<void> dropped;
    auto f = dropped.get_future();
    auto* raw = rt.get();
    if (from_blocking) {
      ASSERT_TRUE(raw->submit_blocking([rt = std::move(rt), &dropped]() mutable {
        rt.reset();
        dropped.set_value();
      }));
    } else {
      // Spawned through a handle of its own, as every caller does: the task may drop the Runtime
      // object, and its core with it, before spawn has returned, and spawn's own strand must not
      // go after the io_context it belongs to.
      const RuntimeHandle handle = raw->handle();
      handle.spawn([](std::shared_ptr<Runtime> owned, std::promise<void>* p) -> boost::asio::awaitable<void> {
        owned.reset();
        p->set_value();
        co_return;
      }(std::move(rt), &dropped));
    }
    f.wait();  // the runtime is gone; the detached thread finishes by itself
  }
}

// A task waiting on a token that outlives the runtime: set when the task is about to park.
boost::asio::awaitable<void> wait_holding(CancellationToken token, std::shared_ptr<int> held,
                                          std::promise<void>* parking) {
  parking->set_value();
  co_await token.cancelled();
  (void)held;
}

// However a runtime goes, the tasks it still had go with it, and with them what their frames
// hold: a waiter never keeps the runtime (and so itself) alive.
TEST(RuntimeTest, GoesWithTheTasksItStillHad) {
  enum class How { Parked, ParkedThenCancelledFromOutside, ResumptionQueuedByItsOwnWorker };
  const std::pair<How, const char*> cases[] = {
      {How::Parked, "parked on a token nobody cancels"},
      {How::ParkedThenCancelledFromOutside, "the token cancelled from outside just before the shutdown"},
      {How::ResumptionQueuedByItsOwnWorker, "woken, the runtime dropped before the wake-up ran"},
  };
  for (const auto& [how, what] : cases) {
    SCOPED_TRACE(what);
    CancellationToken token;
    auto held = std::make_shared<int>();
    std::weak_ptr<int> frame = held;
    // One worker: a task runs to its first wait before the next one starts.
    auto rt = make_runtime(1);
    auto context = watch_context(*rt);
    std::promise<void> parking;
    rt->spawn(wait_holding(token, std::move(held), &parking));
    parking.get_future().wait();
    if (how == How::ResumptionQueuedByItsOwnWorker) {
      // The wake-up is queued behind this task, which then drops the runtime's last owner.
      std::promise<void> dropped;
      {
        // Spawned through a handle of its own, as every caller does: the task may drop the
        // Runtime object before spawn has returned.
        const RuntimeHandle handle = rt->handle();
        handle.spawn([](std::shared_ptr<Runtime> owned, CancellationToken t, std::promise<void>* p)
                         -> boost::asio::awaitable<void> {
          t.cancel();
          owned.reset();
          p->set_value();
          co_return;
        }(std::move(rt), token, &dropped));
      }
      dropped.get_future().wait();
      // The worker ends by itself, and the core with it.
      EXPECT_TRUE(quorvane::testing::eventually([&] { return context.expired(); })) << "the runtime's io_context was never freed";
      EXPECT_TRUE(frame.expired());
      continue;
    }
    if (how == How::ParkedThenCancelledFromOutside) token.cancel();
    rt->shutdown();
    EXPECT_TRUE(frame.expired()) << "the task's frame outlived the shutdown";
    rt.reset();
    EXPECT_TRUE(context.expired()) << "the runtime's io_context outlived its last owner";
    token.cancel();  // nothing of the runtime is left to wake
  }
}

}  // namespace
}  // namespace quorvane::rt
