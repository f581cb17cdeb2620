#include "common/memory_release.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "support/child.h"
#include "support/eventually.h"

namespace quorvane {
namespace {

using testing::in_child;

// A forked child holds none of its parent's engines: letting go of one it inherited (its copy
// goes when the child's interpreter frees it) changes nothing, and an engine of its own holds the
// child's thread as any does (after its last release the thread waits for more, about 10 s).
TEST(MemoryRelease, AForkedChildHoldsOnlyWhatItHoldsItself) {
  memory_release::Hold parents;
  ASSERT_GT(memory_release::thread().holders(), 0);
  const int status = in_child([&parents] {
    const ReleaseThread& t = memory_release::thread();
    if (t.holders() != 0) return 2;
    parents.let_go();
    if (t.holders() != 0) return 3;
    {
      const memory_release::Hold own;
      if (t.holders() != 1) return 4;
    }
    return t.holders() == 0 ? 0 : 5;
  });
  EXPECT_EQ(status, 0) << "2: the child held its parent's engines; 3: letting go of an inherited one let go of the "
                          "child's own; 4: its own engine does not hold the thread; 5: nor let go of it";
}

// Whoever adds a step registers its own fork handler first, which files back in a child what the
// fork caught halfway: the child's thread resumes only after the last of those handlers ran, once
// every step can run. This test's step, added after every other, stands for the last owner; it
// keeps something to give back while the test runs, so that every child has a release owed.
std::atomic<bool> g_owner_keeps{false};
std::atomic<int> g_thread_at_owners_handler{-1};  // in a child: 1 when its thread was running then

memory_release::Left owners_step() noexcept {
  return g_owner_keeps.load() ? memory_release::Left::Later : memory_release::Left::Nothing;
}

void owner_in_child() { g_thread_at_owners_handler.store(memory_release::thread().running() ? 1 : 0); }

void add_owners_step() {
  static const bool added = [] {
    ::pthread_atfork(nullptr, nullptr, &owner_in_child);
    memory_release::add_step(&owners_step);
    return true;
  }();
  (void)added;
}

TEST(MemoryRelease, AChildResumesTheThreadOnlyAfterTheLastStepsOwnerFiledItsStateBack) {
  add_owners_step();
  g_owner_keeps = true;
  memory_release::note(1);
  const int status = in_child([] {
    if (g_thread_at_owners_handler.load() != 0) return g_thread_at_owners_handler.load() == 1 ? 2 : 4;
    return memory_release::thread().running() ? 0 : 3;
  });
  g_owner_keeps = false;
  EXPECT_EQ(status, 0) << "2: the child's thread was resumed before the last step's owner filed its state back; "
                          "3: nothing resumed it; 4: the owner's handler never ran";
}

// Forks `body(started)` into a child once the process owes no release, where `started` is how many
// release threads the process had started at the fork; gives how the child ended (in_child). A fork
// during which a thread of another test noted frees, starting the process's thread, counts for
// nothing (the child would resume that release) and is tried again; -3 when none came free of them.
template <class Body>
int in_child_owing_nothing(Body body) {
  const ReleaseThread& t = memory_release::thread();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (testing::eventually([&t] { return !t.running(); }, std::chrono::seconds(30))) {
    const std::uint64_t started = t.counts().started;
    const int status = in_child([&body, started] { return body(started); });
    if (t.counts().started == started) return status;
    if (std::chrono::steady_clock::now() > deadline) break;
  }
  return -3;
}

// Whether this process has started a release thread since it had `started` of them.
bool started_since(std::uint64_t started) {
  const ReleaseThread& t = memory_release::thread();
  return t.running() || t.counts().started != started;
}

// Batches closed before a fork leave none counted open in the child, and another thread's batch
// open at the fork, released once in the child, is not counted open in the child's own children
// (that thread never closes it there). A batch counted open for good has every later child start a
// release thread with nothing owed, which Python warns of at the next fork in that child.
TEST(MemoryRelease, ForkedChildrenStartNoReleaseThreadForBatchesClosedBeforeTheirFork) {
  struct Case {
    const char* how;
    bool open_at_fork;  // on another thread: the child releases what it freed, then its children owe nothing
  };
  for (const Case c : {Case{"a batch of the forking thread opened and closed before the fork", false},
                       Case{"a batch of another thread open at the fork", true}}) {
    SCOPED_TRACE(c.how);
    {
      const memory_release::Batch closed;
    }
    std::atomic<int> stage{0};  // 1: the other thread's batch is open; 2: it may close
    std::thread other([&stage, &c] {
      if (!c.open_at_fork) return;
      const memory_release::Batch open;
      stage = 1;
      while (stage.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    const bool opened = !c.open_at_fork || testing::eventually([&stage] { return stage.load() == 1; });
    const int status = !opened ? -4 : in_child_owing_nothing([&c](std::uint64_t started) {
      if (started_since(started) != c.open_at_fork) return c.open_at_fork ? 5 : 2;
      const ReleaseThread& t = memory_release::thread();
      if (!testing::eventually([&t] { return !t.running(); })) return 6;
      {
        const memory_release::Batch own;
      }
      const std::uint64_t mine = t.counts().started;
      const int grandchild = in_child([mine] { return started_since(mine) ? 3 : 0; });
      return grandchild == 0 || grandchild == 3 ? grandchild : 7;
    });
    stage = 2;
    other.join();
    EXPECT_EQ(status, 0) << "2: the child started a release thread with nothing owed; 3: so did its child; 5: the "
                            "child started none for the batch open at the fork; 6: its release thread never "
                            "ended; 7: its child hung or could not be forked; -1: the child hung; -3: the process's "
                            "own release thread never stayed idle across a fork; -4: the other thread's batch never opened";
  }
}

}  // namespace
}  // namespace quorvane
