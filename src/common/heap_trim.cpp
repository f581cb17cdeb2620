#include "common/heap_trim.h"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvane {
namespace {
std::atomic<std::size_t> g_freed{0};
}  // namespace

void note_freed(std::size_t bytes) noexcept { g_freed.fetch_add(bytes, std::memory_order_relaxed); }

bool trim_if_due() noexcept {
  std::size_t freed = g_freed.load(std::memory_order_relaxed);
  if (freed < kTrimEvery) return false;
  // One caller wins the count; the others go on without waiting for its trim.
  if (!g_freed.compare_exchange_strong(freed, 0, std::memory_order_relaxed)) return false;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  return true;
}

}  // namespace quorvane
