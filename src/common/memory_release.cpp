#include "common/memory_release.h"

#include <array>
#include <atomic>

namespace quorvane::memory_release {
namespace {

// Constant-initialised: steps may be added from any file's initialisation, in any order.
constinit std::array<std::atomic<Step>, 4> g_steps{};

bool run_steps() noexcept {
  bool keeps = false;
  for (std::atomic<Step>& s : g_steps) {
    if (Step step = s.load(std::memory_order_acquire)) keeps = step() || keeps;
  }
  return keeps;
}

// Made as the module loads, never destroyed: its thread may run while the process exits.
ReleaseThread* const g_thread = new ReleaseThread(&run_steps, {kReleaseAfter, kReleaseEvery});

}  // namespace

void add_step(Step step) noexcept {
  for (std::atomic<Step>& s : g_steps) {
    Step none = nullptr;
    if (s.compare_exchange_strong(none, step, std::memory_order_acq_rel)) return;
  }
}

void note(std::size_t bytes) noexcept { g_thread->note(bytes); }

ReleaseThread& thread() noexcept { return *g_thread; }

}  // namespace quorvane::memory_release
