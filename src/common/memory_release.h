#pragma once
// The process's one release thread (see release_thread.h). Whatever part of the module keeps
// freed memory back for a while (the cache's heap, spare pages of response bodies) registers the
// step that gives it back, and notes here what it frees: one thread, paced once for all, runs
// every step in turn.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>

#include "common/release_thread.h"

namespace quorvane::memory_release {

// Past this many bytes noted since the last release, the next one starts at once rather than
// after kReleaseAfter.
inline constexpr std::size_t kReleaseEvery = std::size_t{16} << 20;
inline constexpr std::chrono::milliseconds kReleaseAfter{1000};
// How long the thread waits for more frees, while an engine runs, before it ends.
inline constexpr std::chrono::milliseconds kLinger{10'000};

// Gives back what it can, and says what it leaves (see ReleaseThread::Left): something kept to give
// back later has the thread run every step again after kReleaseAfter; more than one run of the step
// gives back (it bounds its own work), every step again after a short rest.
using Left = ReleaseThread::Left;
using Step = Left (*)() noexcept;
// Registers a step, as the module loads (at most a few; the rest are ignored). Whoever adds one
// registers its own fork handlers first: in a forked child, the thread that gives back what was
// noted before the fork starts after every child handler registered before the last step.
void add_step(Step step) noexcept;

// Counts `bytes` just freed towards the next release. Never blocks and never throws.
void note(std::size_t bytes) noexcept;

// While one lives on a thread, what that thread notes is noted once, as the outermost ends: a
// clear that frees hundreds of megabytes starts no release halfway (to contend with it for the
// locks it frees under), but one at once after it. Nests. A child forked while one is open on
// another thread (whose end the child never sees) releases what that thread had freed so far.
class Batch {
 public:
  Batch() noexcept;
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

 private:
  friend void note(std::size_t bytes) noexcept;
  const bool outermost_;
  bool noted_ = false;
  std::size_t bytes_ = 0;
};

// Held by each running engine, from its start until it is closed or gone: while one is, the
// thread waits for more frees for a while before it ends; once none is, it ends as soon as what
// was freed has gone back. A forked child holds none of its parent's.
class Hold {
 public:
  Hold() noexcept;
  ~Hold() { let_go(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  void let_go() noexcept;  // from any thread; the first call lets go, later ones do nothing

 private:
  std::atomic<pid_t> holder_;  // the process that holds; 0 once let go
};

ReleaseThread& thread() noexcept;

}  // namespace quorvane::memory_release
