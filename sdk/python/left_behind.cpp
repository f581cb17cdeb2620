#include "sdk/python/left_behind.h"

#include <atomic>
#include <utility>

namespace quorvane::py {
namespace {

struct LeftBehind {
  std::shared_ptr<const void> what;
  LeftBehind* next;
};
// Reachable from here for the rest of the process; pushed onto without a lock.
std::atomic<LeftBehind*> g_left_behind{nullptr};

}  // namespace

void leave_behind(std::shared_ptr<const void> what) noexcept {
  if (!what) return;
  auto* node = new LeftBehind{std::move(what), g_left_behind.load(std::memory_order_relaxed)};
  while (!g_left_behind.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

}  // namespace quorvane::py
