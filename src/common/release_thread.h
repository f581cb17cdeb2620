#pragma once
// Gives memory back off the threads that free it. A free notes its bytes here, lock-free; a
// thread of this object's own runs `release` about `delay` after the first note since the last
// run (past `at_once` bytes, as soon as `delay` has passed since the last run ended), so a burst
// of frees costs one release, steady frees one release a `delay`, and a process that frees
// nothing runs none. A release bounds its own work: one that stops at its bound with more to give
// back runs again after a rest as long as it ran, until it leaves nothing, whatever is noted
// meanwhile. The thread is started by the note that finds none. While someone holds the object
// (each running engine does), the thread waits up to `linger` with nothing noted before it ends;
// held by no one, it ends as soon as a release leaves nothing noted or owed. An idle process keeps
// no thread. Nothing here is a lock: a forked child finds the thread gone (it exists only in the
// parent) and holds nothing; its own first note, or resume_after_fork(), starts one of its own.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace quorvane {

class ReleaseThread {
 public:
  // What a release leaves: nothing; something it keeps a while, to give back later (the thread
  // runs it again after `delay`); or more than it gives back in one run, having stopped at its
  // bound (the thread runs it again after a rest as long as the run took, at least kLeastRest,
  // frees noted since the run began or not: that run takes them too). Each asks more of the thread
  // than the one before it.
  enum class Left : std::uint8_t { Nothing, Later, More };
  using Release = Left (*)() noexcept;
  static constexpr std::chrono::milliseconds kLeastRest{1};
  struct Pacing {
    std::chrono::milliseconds delay{1000};
    std::size_t at_once = std::size_t{16} << 20;
    std::chrono::milliseconds linger{10'000};
  };
  struct Counts {
    std::uint64_t releases = 0;  // runs of `release`
    std::uint64_t started = 0;   // threads started
  };
  // What tests put in the system's place: the start of a thread (to have one refused), a call on
  // the thread as it is about to end for want of work, and one as it comes out of each release,
  // once it no longer counts as releasing (tests fork there).
  struct Seams {
    int (*create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) = &::pthread_create;
    void (*ending)() = nullptr;
    void (*released)() = nullptr;
  };

  // Lives as long as the process: its thread may still run while the process exits. Make one
  // with `new` and never delete it.
  ReleaseThread(Release release, Pacing pacing) : ReleaseThread(release, pacing, Seams{}) {}
  ReleaseThread(Release release, Pacing pacing, Seams seams);
  ReleaseThread(const ReleaseThread&) = delete;
  ReleaseThread& operator=(const ReleaseThread&) = delete;

  // Counts `bytes` just freed towards the next release. Never blocks and never throws; from any
  // thread, with or without the interpreter lock, inside destructors too.
  void note(std::size_t bytes) noexcept;

  // While held at least once, an idle thread waits `linger` for more notes before it ends. The
  // last let_go() wakes an idle thread, which then ends. Never blocks.
  void hold() noexcept;
  void let_go() noexcept;

  // In a forked child, from a fork handler that runs after those `release` depends on: starts a
  // thread when something noted before the fork was not yet given back (noted, left by a release
  // for a later run, or a release in progress), rather than leaving it to the child's own next note.
  void resume_after_fork() noexcept;

  Counts counts() const;
  // How many hold it now: a forked child holds none of what its parent held.
  int holders() const { return holders_.load(std::memory_order_relaxed); }
  // True while its thread exists (started, and not yet ended for want of work).
  bool running() const { return running_.load(std::memory_order_acquire); }

 private:
  void start() noexcept;
  void wake() noexcept;
  void run() noexcept;
  static void* thread_main(void* self) noexcept;
  static void in_child_after_fork() noexcept;

  const Release release_;
  const Pacing pacing_;
  const Seams seams_;
  std::atomic<std::uint32_t> seq_{0};        // the word the thread sleeps on; a wake bumps it
  std::atomic<bool> pending_{false};         // something was noted since the last run began
  std::atomic<std::int64_t> pending_at_{0};  // when, in steady nanoseconds
  std::atomic<std::size_t> noted_{0};        // bytes noted since the last run began
  std::atomic<bool> running_{false};
  std::atomic<bool> releasing_{false};  // the thread is in `release`
  std::atomic<int> holders_{0};
  std::atomic<std::int64_t> refused_at_{0};  // the last start the system refused
  // When the last release ended, and when the next run of one that stopped at its bound is due (0:
  // none owed): read and written by the thread alone (one at a time; the next starts only once
  // `running_` was cleared).
  std::int64_t last_end_ = INT64_MIN / 2;
  std::int64_t more_at_ = 0;
  std::atomic<std::uint64_t> releases_{0}, started_{0};
  ReleaseThread* next_ = nullptr;  // every one made, for the fork handler
};

}  // namespace quorvane
