#pragma once
// Gives memory the allocator keeps after frees back to the system. glibc keeps what a thread
// frees in that thread's arena, and a cache that evicts all along frees blocks between live ones:
// the holes stay resident until a trim releases their pages. A trim walks every arena, holding
// each arena's lock while it does, and costs with the size of the heap rather than with what was
// let go (~100 ms on a fragmented 1 GB heap with nothing to give back). So no thread that frees
// ever trims: a request hands the trim to the blocking pool of the runtime current on the
// requesting thread, one trim at a time in the process. After a trim that took d, the next one
// for evictions starts no sooner than max(kTrimGap, kTrimSpacing * d) after it ended, which keeps
// trimming to a small share of one thread however large the heap grows; the one after a cache
// was emptied waits only kTrimGap, since then what was let go is not about to be taken again.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace quorvane {

// What a trim request follows.
enum class TrimCause : std::uint8_t {
  Evicted,   // entries let go one by one: a trim is due once kTrimEvery bytes went since the last
  Emptied,   // a whole cache let go: a trim is due whatever the count
};

inline constexpr std::size_t kTrimEvery = std::size_t{8} << 20;
inline constexpr std::chrono::milliseconds kTrimGap{1000};
// At most 1/200 of one thread's time goes to trimming. While a cache evicts, what it frees is
// soon taken again by the entries that follow, so pages a trim gives back are mostly faulted in
// again: trimming pays off after a clear or a shrink, and under steady eviction only keeps the
// allocator's holes from growing, which rare trims do as well.
inline constexpr int kTrimSpacing = 200;

// How far apart trims start: after one that took d, the next no sooner than max(gap, spacing * d)
// after it ended, or `gap` after it when a cache was emptied since.
struct TrimPacing {
  std::chrono::steady_clock::duration gap = kTrimGap;
  int spacing = kTrimSpacing;
};

class HeapTrimmer {
 public:
  using Trim = std::function<void()>;
  struct Counts {
    std::uint64_t trims = 0;                 // trims run
    std::uint64_t off_pool = 0;              // of them, on a thread not of a blocking pool
    std::uint64_t scheduled_late = 0;        // trims that waited out the gap on a timer
    std::uint64_t trim_ns = 0;               // time spent inside trims, in all
  };

  // `trim` gives the free pages back. The process's trimmer uses malloc_trim(0); with
  // QUORVANE_HEAP_TRIM=off in the environment it is disabled (it never trims), which is what the
  // memory-return bench compares against.
  explicit HeapTrimmer(Trim trim, TrimPacing pacing = {}, bool enabled = true);
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  // The process's own trimmer, which cache entries report to. Never destroyed, so a trim job
  // still queued at exit finds it. A forked child's starts free: a trim its parent had running
  // or waiting belongs to the parent's runtimes, which the child does not have.
  static HeapTrimmer& process();

  // Counts bytes just freed toward the next trim. Lock-free: called from destructors.
  void note_freed(std::size_t bytes) noexcept;
  // Starts a trim on the current runtime's blocking pool (on a thread with none, on the runtime
  // made last that still runs) when one is due and none runs or waits; never trims on the calling
  // thread, and never blocks on a trim. With no runtime at all it schedules nothing, and the next
  // request once there is one takes it up.
  void request(TrimCause cause) noexcept;

  Counts counts() const;
  // Replaces the function that gives pages back (for tests: the process's trimmer is shared);
  // returns the one it replaced. A trim already started runs with the function it took.
  Trim exchange_trim(Trim trim);

 private:
  using Clock = std::chrono::steady_clock;
  bool due() const noexcept;
  void start() noexcept;  // with `busy_` just taken
  void run_once() noexcept;
  static void before_fork();
  static void after_fork_in_parent();
  static void after_fork_in_child();

  const TrimPacing pacing_;
  const bool enabled_;
  std::atomic<std::size_t> freed_{0};
  std::atomic<bool> emptied_{false};  // a cache was emptied since the last trim started
  std::atomic<bool> busy_{false};     // a trim runs, is queued, or waits out the gap
  mutable std::mutex m_;              // what follows
  Trim trim_;
  Clock::time_point last_end_{};  // of the last trim
  Clock::duration last_took_{};
  Clock::time_point next_start() const;  // with `m_` held
  Counts counts_;
};

// The process trimmer's two calls, as the cache uses them.
inline void note_freed(std::size_t bytes) noexcept { HeapTrimmer::process().note_freed(bytes); }
inline void request_trim(TrimCause cause) noexcept { HeapTrimmer::process().request(cause); }

// Large blocks of the process's allocator (1 MiB and more: the buffers a large answer is read and
// parsed in) get mappings of their own, which go back to the system the moment they are freed,
// and the tops of the allocator's thread arenas are trimmed past 1 MiB free. glibc otherwise
// raises both limits as it sees large blocks freed (up to 32 and 64 MiB), after which such
// buffers land in the thread arenas and stay resident there: a trim gives back free chunks
// inside an arena, not its top. Done once, when an engine starts; not with QUORVANE_HEAP_TRIM=off.
void keep_large_blocks_apart() noexcept;

// A release the process's trim runs before the allocator's own: a heap of the caller's that keeps
// freed pages for reuse gives them back here, on the trim's thread. One may be set; later calls
// replace it.
void set_release_before_trim(std::size_t (*release)() noexcept) noexcept;

}  // namespace quorvane
