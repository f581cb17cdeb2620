#include "support/failing_allocations.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

// The nothrow forms are replaced too: under a sanitizer's allocator each pair must match.
namespace {
thread_local long t_allocations_left = -1;  // -1: never fail
thread_local bool t_fail_once = false;
thread_local bool t_operator_new_only = false;
thread_local unsigned long long t_asio_from = 0;  // nonzero: only Asio's allocations of this size or more count
std::atomic<long> g_failed{0};
std::atomic<unsigned long long> g_bytes{0};
std::atomic<unsigned long long> g_too_large{0};  // 0: no size fails
std::atomic<unsigned long long> g_watch_from{0};  // 0: nothing watched
std::atomic<void*> g_watched[64];

void watch(void* p, std::size_t n) {
  const auto from = g_watch_from.load(std::memory_order_relaxed);
  if (from == 0 || n < from) return;
  for (auto& slot : g_watched) {
    void* empty = nullptr;
    if (slot.compare_exchange_strong(empty, p)) return;
  }
}

void unwatch(void* p) {
  if (p == nullptr || g_watch_from.load(std::memory_order_relaxed) == 0) return;
  for (auto& slot : g_watched) {
    void* held = p;
    if (slot.compare_exchange_strong(held, nullptr)) return;
  }
}

// Whether this allocation of `n` bytes is one the test asked to fail; counts it when so.
bool fails(std::size_t n, bool operator_new) {
  if (const auto limit = g_too_large.load(std::memory_order_relaxed); limit != 0 && n >= limit) {
    g_failed.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (!operator_new && t_operator_new_only) return false;
  const bool counted = t_asio_from == 0 || (!operator_new && n >= t_asio_from);
  if (counted && t_allocations_left == 0) {
    if (t_fail_once) t_allocations_left = -1;
    g_failed.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (counted && t_allocations_left > 0) --t_allocations_left;
  if (operator_new) g_bytes.fetch_add(n, std::memory_order_relaxed);
  return false;
}
}  // namespace

void* operator new(std::size_t n) {
  if (fails(n, true)) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    watch(p, n);
    return p;
  }
  throw std::bad_alloc();
}

// Asio takes the memory of its operations (and of its strands' and executors' wrapped functions)
// from aligned_alloc, not operator new: it fails as a test asks as well. Defined in the binary, it
// comes before the C library's; the memory is posix_memalign's, which free() takes back.
extern "C" void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
  if (fails(n, false)) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = nullptr;
  if (align < sizeof(void*)) align = sizeof(void*);
  return posix_memalign(&p, align, n == 0 ? 1 : n) == 0 ? p : nullptr;
}

void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  unwatch(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  unwatch(p);
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  unwatch(p);
  std::free(p);
}

namespace quorvane::testing {

void fail_allocations_from(long n) {
  t_allocations_left = n;
  t_fail_once = false;
  t_operator_new_only = false;
  t_asio_from = 0;
}

void fail_one_allocation(long n) {
  t_allocations_left = n;
  t_fail_once = true;
  t_operator_new_only = false;
  t_asio_from = 0;
}

void fail_one_operator_new(long n) {
  t_allocations_left = n;
  t_fail_once = true;
  t_operator_new_only = true;
  t_asio_from = 0;
}

void fail_one_asio_block_of_at_least(long n, unsigned long long bytes) {
  t_allocations_left = n;
  t_fail_once = true;
  t_operator_new_only = false;
  t_asio_from = bytes == 0 ? 1 : bytes;
}

void allow_allocations() {
  t_allocations_left = -1;
  t_operator_new_only = false;
  t_asio_from = 0;
}

void fail_allocations_of_at_least(unsigned long long bytes) { g_too_large.store(bytes, std::memory_order_relaxed); }

void allow_large_allocations() { g_too_large.store(0, std::memory_order_relaxed); }

long failed_allocations() { return g_failed.load(std::memory_order_relaxed); }

unsigned long long allocated_bytes() { return g_bytes.load(std::memory_order_relaxed); }

void watch_allocations_of_at_least(unsigned long long bytes) {
  g_watch_from.store(0, std::memory_order_relaxed);
  for (auto& slot : g_watched) slot.store(nullptr, std::memory_order_relaxed);
  g_watch_from.store(bytes, std::memory_order_relaxed);
}

long watched_allocations_held() {
  long n = 0;
  for (const auto& slot : g_watched) n += slot.load(std::memory_order_relaxed) != nullptr ? 1 : 0;
  return n;
}

}  // namespace quorvane::testing
