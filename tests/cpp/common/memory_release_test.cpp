#include "common/memory_release.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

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

}  // namespace
}  // namespace quorvane
