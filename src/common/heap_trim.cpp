#include "common/heap_trim.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <pthread.h>
#include <utility>

#include "common/runtime/runtime.h"
#include "common/runtime/sleep.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvane {
namespace {

std::atomic<std::size_t (*)() noexcept> g_release_before_trim{nullptr};

void release_free_pages() {
  if (auto release = g_release_before_trim.load(std::memory_order_acquire)) release();
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

bool trimming_enabled_by_environment() {
  const char* v = std::getenv("QUORVANE_HEAP_TRIM");
  return v == nullptr || std::strcmp(v, "off") != 0;
}

// Held by whatever carries a trim towards its run (the timer's task, the queued job); when the last
// holder goes, run or dropped by a runtime shutting down, the trimmer is free for the next request.
struct Ticket {
  explicit Ticket(std::atomic<bool>* b) : busy(b) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() { busy->store(false, std::memory_order_seq_cst); }
  std::atomic<bool>* busy;
};

}  // namespace

void keep_large_blocks_apart() noexcept {
  static const bool done = [] {
#if defined(__GLIBC__)
    if (trimming_enabled_by_environment()) {
      constexpr int kLarge = 1 << 20;
      mallopt(M_MMAP_THRESHOLD, kLarge);
      mallopt(M_TRIM_THRESHOLD, kLarge);
    }
#endif
    return true;
  }();
  (void)done;
}

void set_release_before_trim(std::size_t (*release)() noexcept) noexcept {
  g_release_before_trim.store(release, std::memory_order_release);
}

HeapTrimmer::HeapTrimmer(Trim trim, TrimPacing pacing, bool enabled)
    : pacing_(pacing), enabled_(enabled), trim_(std::move(trim)) {}

HeapTrimmer& HeapTrimmer::process() {
  static HeapTrimmer* const trimmer = [] {
    auto* t = new HeapTrimmer(release_free_pages, TrimPacing{}, trimming_enabled_by_environment());
    ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    return t;
  }();
  return *trimmer;
}

// The lock is held across the fork (it is only ever held briefly, never during a trim), so the
// child's copy is never one some parent thread held.
void HeapTrimmer::before_fork() { process().m_.lock(); }
void HeapTrimmer::after_fork_in_parent() { process().m_.unlock(); }
void HeapTrimmer::after_fork_in_child() {
  HeapTrimmer& t = process();
  t.busy_.store(false, std::memory_order_relaxed);
  t.m_.unlock();  // taken by this same thread in before_fork
}

void HeapTrimmer::note_freed(std::size_t bytes) noexcept { freed_.fetch_add(bytes, std::memory_order_relaxed); }

bool HeapTrimmer::due() const noexcept {
  return emptied_.load(std::memory_order_seq_cst) || freed_.load(std::memory_order_relaxed) >= kTrimEvery;
}

void HeapTrimmer::request(TrimCause cause) noexcept {
  if (!enabled_) return;
  // Set before `busy_` is read, as the trim that ends clears `busy_` before it reads this: one of
  // the two sees the other, so an emptied cache is never left untrimmed.
  if (cause == TrimCause::Emptied) emptied_.store(true, std::memory_order_seq_cst);
  if (!due() || busy_.load(std::memory_order_seq_cst)) return;
  bool idle = false;
  if (!busy_.compare_exchange_strong(idle, true, std::memory_order_seq_cst)) return;
  start();
}

void HeapTrimmer::start() noexcept {
  std::shared_ptr<Ticket> ticket;
  try {
    ticket = std::make_shared<Ticket>(&busy_);
  } catch (...) {
    busy_.store(false, std::memory_order_seq_cst);
    return;
  }
  // Memory freed off every runtime (an answer the Python program drops) is given back too: by the
  // runtime made last, when this thread has none.
  auto runtime = rt::RuntimeHandle::current_or_any();
  if (!runtime) return;  // the ticket frees the trimmer; a request once a runtime is there starts it
  Clock::time_point when;
  {
    std::lock_guard lock(m_);
    when = next_start();
  }
  // The job holds the trimmer by address: the process's trimmer is never destroyed, and a test's
  // outlives the runtimes it hands jobs to.
  auto job = [this](std::shared_ptr<Ticket> held) {
    return [this, held = std::move(held)]() mutable {
      run_once();
      held.reset();
      request(TrimCause::Evicted);  // what came while this ran and found the trimmer busy
    };
  };
  try {
    if (when <= Clock::now()) {
      runtime->submit_blocking(job(std::move(ticket)));
      return;
    }
    {
      std::lock_guard lock(m_);
      ++counts_.scheduled_late;
    }
    // The wait is a timer on the runtime, not a sleeping thread, so a runtime shutting down drops
    // it (and the ticket with it) instead of waiting for it. It looks again at least every gap: a
    // cache emptied meanwhile shortens it.
    runtime->spawn([](HeapTrimmer* self, auto make_job, std::shared_ptr<Ticket> held) -> boost::asio::awaitable<void> {
      for (;;) {
        const Clock::time_point now = Clock::now();
        Clock::time_point at;
        {
          std::lock_guard lock(self->m_);
          at = self->next_start();
        }
        if (at <= now) break;
        co_await rt::sleep_until(std::min(at, now + std::max<Clock::duration>(self->pacing_.gap, std::chrono::milliseconds(1))));
      }
      if (auto here = rt::RuntimeHandle::current()) here->submit_blocking(make_job(std::move(held)));
    }(this, job, std::move(ticket)));
  } catch (...) {
    // Nothing queued: the ticket, wherever it got to, frees the trimmer.
  }
}

void HeapTrimmer::run_once() noexcept {
  Trim trim;
  try {
    std::lock_guard lock(m_);
    trim = trim_;
  } catch (...) {
    return;
  }
  // What is freed from here on counts toward the next trim.
  emptied_.store(false, std::memory_order_seq_cst);
  freed_.store(0, std::memory_order_relaxed);
  const Clock::time_point began = Clock::now();
  try {
    if (trim) trim();
  } catch (...) {
  }
  const Clock::time_point ended = Clock::now();
  std::lock_guard lock(m_);
  ++counts_.trims;
  counts_.trim_ns += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(ended - began).count());
  if (!rt::RuntimeHandle::on_blocking_thread()) ++counts_.off_pool;
  last_end_ = ended;
  last_took_ = ended - began;
}

HeapTrimmer::Clock::time_point HeapTrimmer::next_start() const {
  if (last_end_ == Clock::time_point{}) return last_end_;
  if (emptied_.load(std::memory_order_seq_cst)) return last_end_ + pacing_.gap;
  return last_end_ + std::max<Clock::duration>(pacing_.gap, last_took_ * pacing_.spacing);
}

HeapTrimmer::Counts HeapTrimmer::counts() const {
  std::lock_guard lock(m_);
  return counts_;
}

HeapTrimmer::Trim HeapTrimmer::exchange_trim(Trim trim) {
  std::lock_guard lock(m_);
  return std::exchange(trim_, std::move(trim));
}

}  // namespace quorvane
