#include "common/memory_release.h"

#include <pthread.h>
#include <unistd.h>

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

bool run_steps() noexcept {
  bool keeps = false;
  for (std::atomic<Step>& s : g_steps) {
    if (Step step = s.load(std::memory_order_acquire)) keeps = step() || keeps;
  }
  return keeps;
}

// Child handlers run in the order they were registered; each step came with one, after its
// owner's own. The last of them resumes the thread, once every step can run in the child.
void after_fork_in_child() noexcept {
  if (++g_child_handlers_run < g_steps_added.load(std::memory_order_relaxed)) return;
  g_child_handlers_run = 0;
  thread().resume_after_fork();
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
  if (outermost_) t_batch = this;
}

Batch::~Batch() {
  if (!outermost_) return;
  t_batch = nullptr;
  if (noted_) thread().note(bytes_);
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
