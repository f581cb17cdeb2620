#include "common/memory_release.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>

namespace quorvane::memory_release {
namespace {

// Constant-initialised: steps may be added from any file's initialisation, in any order.
constinit std::array<std::atomic<Step>, 4> g_steps{};
constinit std::atomic<int> g_steps_added{0};
// In a forked child, how many of the handlers registered with the steps have run so far: one
// thread runs them, one after the other.
int g_child_handlers_run = 0;

thread_local Batch* t_batch = nullptr;  // the outermost on this thread
// Outermost batches open on any thread. A child forked while another thread's is open has that
// thread's frees so far (in the heap, free) but not the thread, whose note at the batch's end would
// have started their release.
constinit std::atomic<int> g_open_batches{0};

// What the steps leave, the most pressing of it: the thread comes back as soon as any step needs.
Left run_steps() noexcept {
  Left left = Left::Nothing;
  for (std::atomic<Step>& s : g_steps) {
    if (Step step = s.load(std::memory_order_acquire)) left = std::max(left, step());
  }
  return left;
}

// Child handlers run in the order they were registered; each step came with one, after its
// owner's own. The last of them resumes the thread, once every step can run in the child: for
// what was noted before the fork, and for what a batch of another thread had freed unnoted.
void after_fork_in_child() noexcept {
  if (++g_child_handlers_run < g_steps_added.load(std::memory_order_relaxed)) return;
  g_child_handlers_run = 0;
  const int own = t_batch != nullptr ? 1 : 0;  // the forking thread's goes on in the child
  if (g_open_batches.exchange(own, std::memory_order_relaxed) > own) {
    thread().note(0);
  } else {
    thread().resume_after_fork();
  }
}

// Made as the module loads, never destroyed: its thread may run while the process exits.
[[maybe_unused]] ReleaseThread& g_thread_at_load = thread();

}  // namespace

void add_step(Step step) noexcept {
  thread();  // its own fork handler goes first
  for (std::atomic<Step>& s : g_steps) {
    Step none = nullptr;
    if (s.compare_exchange_strong(none, step, std::memory_order_acq_rel)) {
      if (::pthread_atfork(nullptr, nullptr, &after_fork_in_child) == 0)
        g_steps_added.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

void note(std::size_t bytes) noexcept {
  if (Batch* b = t_batch) {
    b->bytes_ += bytes;
    b->noted_ = true;
    return;
  }
  thread().note(bytes);
}

Batch::Batch() noexcept : outermost_(t_batch == nullptr) {
  if (!outermost_) return;
  g_open_batches.fetch_add(1, std::memory_order_seq_cst);
  t_batch = this;
}

Batch::~Batch() {
  if (!outermost_) return;
  t_batch = nullptr;
  if (noted_) thread().note(bytes_);
  // Closed only once noted: a fork in between finds either the batch open or its bytes noted.
  g_open_batches.fetch_sub(1, std::memory_order_seq_cst);
}

Hold::Hold() noexcept : holder_(::getpid()) { thread().hold(); }

void Hold::let_go() noexcept {
  const pid_t holder = holder_.exchange(0, std::memory_order_acq_rel);
  if (holder != 0 && holder == ::getpid()) thread().let_go();
}

ReleaseThread& thread() noexcept {
  static ReleaseThread* const t = new ReleaseThread(&run_steps, {kReleaseAfter, kReleaseEvery, kLinger});
  return *t;
}

}  // namespace quorvane::memory_release
