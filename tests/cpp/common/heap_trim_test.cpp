#include "common/heap_trim.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/runtime/runtime.h"
#include "common/runtime/test_runtime.h"
#include "support/eventually.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using rt::test_support::make_runtime;
using testing::eventually;

// A trim function that records where it ran and, when closed, holds each trim until opened.
struct TrimProbe {
  void operator()() {
    const int now = running.fetch_add(1) + 1;
    int seen = most_at_once.load();
    while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
    }
    {
      std::unique_lock lock(m);
      threads.push_back(std::this_thread::get_id());
      on_pool.push_back(rt::RuntimeHandle::on_blocking_thread());
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    }
    running.fetch_sub(1);
    done.fetch_add(1);
  }
  void set_open(bool o) {
    std::lock_guard lock(m);
    open = o;
    cv.notify_all();
  }
  std::size_t started() {
    std::lock_guard lock(m);
    return threads.size();
  }

  std::mutex m;
  std::condition_variable cv;
  bool open = true;
  std::vector<std::thread::id> threads;
  std::vector<bool> on_pool;
  std::atomic<int> running{0}, most_at_once{0}, done{0};
};

HeapTrimmer::Trim calling(TrimProbe& probe) {
  return [&probe] { probe(); };
}

constexpr TrimPacing kNoGap{0ns, 0};

TEST(HeapTrimmer, TrimsOnlyOnTheCurrentRuntimesBlockingPoolOnceEnoughWasFreed) {
  TrimProbe probe;
  HeapTrimmer trimmer(calling(probe), kNoGap);
  auto runtime = make_runtime();
  {
    auto entered = runtime->enter();
    trimmer.note_freed(kTrimEvery - 1);
    trimmer.request(TrimCause::Evicted);  // not due yet
    trimmer.note_freed(1);
    trimmer.request(TrimCause::Evicted);
  }
  // The trim is counted once it has returned, a moment after the probe says it is done.
  ASSERT_TRUE(eventually([&] { return probe.done.load() == 1 && trimmer.counts().trims == 1; }));
  EXPECT_EQ(trimmer.counts().off_pool, 0u);
  std::lock_guard lock(probe.m);
  ASSERT_EQ(probe.threads.size(), 1u);
  EXPECT_NE(probe.threads[0], std::this_thread::get_id());
  EXPECT_TRUE(probe.on_pool[0]);
}

TEST(HeapTrimmer, ARequestWithoutARuntimeIsTakenUpByTheNextOneOnceThereIsOne) {
  TrimProbe probe;
  HeapTrimmer trimmer(calling(probe), kNoGap);
  ASSERT_FALSE(rt::RuntimeHandle::current_or_any()) << "a runtime of another test still runs";
  trimmer.request(TrimCause::Emptied);  // no runtime anywhere: nothing runs, here or elsewhere
  EXPECT_EQ(probe.started(), 0u);
  auto runtime = make_runtime();
  {
    auto entered = runtime->enter();
    trimmer.request(TrimCause::Evicted);  // nothing freed since, but the emptied cache is owed a trim
  }
  ASSERT_TRUE(eventually([&] { return probe.done.load() == 1; }));
  EXPECT_TRUE(probe.on_pool[0]);
}

// Memory the Python program lets go (an answer it dropped) is freed on a thread of no runtime:
// the trim it is owed runs all the same, on the pool of a runtime that runs.
TEST(HeapTrimmer, ARequestOffEveryRuntimeRunsOnOneThatRuns) {
  TrimProbe probe;
  HeapTrimmer trimmer(calling(probe), kNoGap);
  auto runtime = make_runtime();
  ASSERT_FALSE(rt::RuntimeHandle::current());
  trimmer.note_freed(kTrimEvery);
  trimmer.request(TrimCause::Evicted);
  ASSERT_TRUE(eventually([&] { return probe.done.load() == 1; }));
  std::lock_guard lock(probe.m);
  EXPECT_TRUE(probe.on_pool[0]);
  EXPECT_NE(probe.threads[0], std::this_thread::get_id());
}

TEST(HeapTrimmer, RequestsWhileOneRunsGiveOneTrimAfterIt) {
  TrimProbe probe;
  probe.set_open(false);
  HeapTrimmer trimmer(calling(probe), kNoGap);
  auto runtime = make_runtime();
  auto ask = [&](TrimCause cause) {
    auto entered = runtime->enter();
    trimmer.note_freed(kTrimEvery);
    trimmer.request(cause);
  };
  ask(TrimCause::Evicted);
  ASSERT_TRUE(eventually([&] { return probe.started() == 1; }));
  std::vector<std::thread> askers;
  for (int t = 0; t < 4; ++t) {
    askers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) ask(i % 2 == t % 2 ? TrimCause::Evicted : TrimCause::Emptied);
    });
  }
  for (auto& a : askers) a.join();
  EXPECT_EQ(probe.started(), 1u);  // all of them found it running
  probe.set_open(true);
  // The one running ends, finds what was freed meanwhile due, and starts one more.
  ASSERT_TRUE(eventually([&] { return probe.done.load() == 2 && trimmer.counts().trims == 2; }));
  runtime.reset();  // joins the pool: nothing else was queued
  EXPECT_EQ(probe.done.load(), 2);
  EXPECT_EQ(probe.most_at_once.load(), 1);
  EXPECT_EQ(trimmer.counts().trims, 2u);
}

TEST(HeapTrimmer, WaitsOutTheGapOnATimerThatAShutdownDrops) {
  TrimProbe probe;
  HeapTrimmer trimmer(calling(probe), TrimPacing{24h, 1});
  {
    auto runtime = make_runtime();
    auto entered = runtime->enter();
    trimmer.request(TrimCause::Emptied);
    ASSERT_TRUE(eventually([&] { return probe.done.load() == 1; }));
    ASSERT_TRUE(eventually([&] { return runtime->metrics().num_alive_tasks == 0; }));
    // Within the gap: waits on a timer, holding no thread (asked until the trim that ran has let
    // the trimmer go). The wait is started by this thread or by the pool's thread of the trim that
    // ran, whichever finds the trimmer free first; there it is counted before its task is spawned.
    ASSERT_TRUE(eventually([&] {
      trimmer.request(TrimCause::Emptied);
      return trimmer.counts().scheduled_late == 1;
    }));
    EXPECT_TRUE(eventually([&] { return runtime->metrics().num_alive_tasks == 1; }));
    EXPECT_EQ(probe.started(), 1u);
    trimmer.request(TrimCause::Emptied);  // one waits already
    EXPECT_EQ(trimmer.counts().scheduled_late, 1u);
  }
  // The runtime went with the waiting trim; the trimmer is free for the next request.
  auto runtime = make_runtime();
  auto entered = runtime->enter();
  trimmer.request(TrimCause::Emptied);
  EXPECT_EQ(trimmer.counts().scheduled_late, 2u);
  EXPECT_EQ(probe.done.load(), 1);
}

TEST(HeapTrimmer, AfterACacheIsEmptiedTheNextTrimWaitsOnlyTheGap) {
  // Paced for evictions to a thousand times the last trim's length (~17 min here), but a cache
  // emptied meanwhile is trimmed once the 10 ms gap has passed.
  std::atomic<int> trimmed{0};
  HeapTrimmer trimmer([&] {
    std::this_thread::sleep_for(1ms);
    trimmed.fetch_add(1);
  }, TrimPacing{10ms, 1'000'000});
  auto runtime = make_runtime();
  auto entered = runtime->enter();
  trimmer.note_freed(kTrimEvery);
  trimmer.request(TrimCause::Evicted);
  ASSERT_TRUE(eventually([&] { return trimmed.load() == 1; }));
  trimmer.note_freed(kTrimEvery);
  ASSERT_TRUE(eventually([&] {  // waits out the pacing, once the trim that ran let the trimmer go
    trimmer.request(TrimCause::Evicted);
    return trimmer.counts().scheduled_late == 1;
  }));
  trimmer.request(TrimCause::Emptied);
  ASSERT_TRUE(eventually([&] { return trimmed.load() == 2; }));
}

// After a trim that took d, trims for evictions start no sooner than max(gap, spacing * d) after
// it: a trimmer asked all the time, with enough freed each time, trims again only when the pacing
// lets it. The trim takes at least 2 ms, so a spacing of a million puts the next one half an hour
// away, while a spacing of 1 lets the 1 ms gap decide.
TEST(HeapTrimmer, TrimsForEvictionsArePacedBySpacingTimesTheLastTrimsLength) {
  struct Case {
    TrimPacing pacing;
    std::chrono::milliseconds asking;  // how long the trimmer is asked at most
    bool trims_again;
  };
  const Case cases[] = {
      {TrimPacing{1ms, 1'000'000}, 300ms, false},
      {TrimPacing{1ms, 1}, 10s, true},
  };
  for (const Case& cs : cases) {
    std::atomic<int> trimmed{0};
    HeapTrimmer trimmer([&] {
      std::this_thread::sleep_for(2ms);
      trimmed.fetch_add(1);
    }, cs.pacing);
    auto runtime = make_runtime();
    auto entered = runtime->enter();
    const bool again = eventually([&] {
      trimmer.note_freed(kTrimEvery);
      trimmer.request(TrimCause::Evicted);
      return trimmed.load() >= 2;
    }, cs.asking);
    EXPECT_EQ(again, cs.trims_again) << "spacing " << cs.pacing.spacing << ": " << trimmed.load() << " trims";
    EXPECT_GE(trimmed.load(), 1) << "spacing " << cs.pacing.spacing;
  }
}

TEST(HeapTrimmer, ADisabledTrimmerNeverTrims) {
  TrimProbe probe;
  HeapTrimmer trimmer(calling(probe), kNoGap, /*enabled=*/false);
  auto runtime = make_runtime();
  {
    auto entered = runtime->enter();
    trimmer.note_freed(kTrimEvery);
    trimmer.request(TrimCause::Emptied);
  }
  EXPECT_EQ(runtime->metrics().blocking_threads, 0u);  // a queued job would have started one
  EXPECT_EQ(runtime->metrics().num_alive_tasks, 0);    // and a waiting one would be a task
  runtime.reset();
  EXPECT_EQ(probe.started(), 0u);
  EXPECT_EQ(trimmer.counts().trims, 0u);
}

TEST(HeapTrimmer, AForkedChildTrimsThoughItsParentsTrimWasRunningAtTheFork) {
  // The process's trimmer, busy in a trim held open at the fork: the child has no thread of that
  // trim and must not wait for it forever.
  TrimProbe probe;
  probe.set_open(false);
  HeapTrimmer& trimmer = HeapTrimmer::process();
  auto previous = trimmer.exchange_trim(calling(probe));
  auto runtime = make_runtime();
  {
    auto entered = runtime->enter();
    trimmer.request(TrimCause::Emptied);
  }
  ASSERT_TRUE(eventually([&] { return probe.started() == 1; }));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<int> trimmed{0};
    trimmer.exchange_trim([&] { trimmed.fetch_add(1); });
    auto own = make_runtime();
    {
      auto entered = own->enter();
      trimmer.request(TrimCause::Emptied);
    }
    ::_exit(eventually([&] { return trimmed.load() == 1; }) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  probe.set_open(true);
  ASSERT_TRUE(eventually([&] { return probe.done.load() >= 1; }));
  runtime.reset();
  trimmer.exchange_trim(std::move(previous));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quorvane
