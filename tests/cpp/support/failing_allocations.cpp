#include "support/failing_allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

// The nothrow forms are replaced too: under a sanitizer's allocator each pair must match.
namespace {
thread_local long t_allocations_left = -1;  // -1: never fail
thread_local bool t_fail_once = false;
std::atomic<long> g_failed{0};
std::atomic<unsigned long long> g_bytes{0};
}  // namespace

void* operator new(std::size_t n) {
  if (t_allocations_left == 0) {
    if (t_fail_once) t_allocations_left = -1;
    g_failed.fetch_add(1, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  if (t_allocations_left > 0) --t_allocations_left;
  g_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quorvane::testing {

void fail_allocations_from(long n) {
  t_allocations_left = n;
  t_fail_once = false;
}

void fail_one_allocation(long n) {
  t_allocations_left = n;
  t_fail_once = true;
}

void allow_allocations() { t_allocations_left = -1; }

long failed_allocations() { return g_failed.load(std::memory_order_relaxed); }

unsigned long long allocated_bytes() { return g_bytes.load(std::memory_order_relaxed); }

}  // namespace quorvane::testing
