// What the eviction queues and the census cost past the cache's capacity, as ratios measured in
// one run:
//   1. admitting a key that comes back while its ghost is remembered, against admitting a key
//      never seen, at entry limits 10^4 .. 10^6 (thread CPU per insert);
//   2. the memory a remembered ghost key costs (live heap bytes, counted by this program's own
//      operator new/delete): a store whose ghost queue is full against one whose ghost queue is
//      empty, both holding as many entries;
//   3. GET /stats and the Prometheus text on 10^3 and 10^6 tiny entries (wall time per call).
// Keys are distinct random digests, as real keys are. Usage: cache_queues_bench [max_limit]
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "proxy/server/app_state.h"
#include "proxy/server/cache_store.h"
#include "store_keys.h"
#include "proxy/server/status/routes.h"

namespace {
std::atomic<std::int64_t> g_live_bytes{0};
}

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  g_live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  void* p = std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) / static_cast<std::size_t>(a) * static_cast<std::size_t>(a));
  if (!p) throw std::bad_alloc();
  g_live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }

namespace {

using namespace quorvane;
using server::CacheKey;
using server::CacheStore;

using bench::key_of;
using bench::tiny;

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::unique_ptr<CacheStore> store_of(std::uint64_t limit) {
  server::CacheSettings s;
  s.capacity = limit;
  s.memory_budget = 0;
  return std::make_unique<CacheStore>(s, nullptr, std::make_shared<ManualClock>());
}

void put(CacheStore& st, std::uint64_t n) { st.insert(key_of(n), "k", tiny(), "o", "t"); }

// Per insert, microseconds of thread CPU over keys [from, from + count).
double admit_cost(CacheStore& st, std::uint64_t from, std::uint64_t count) {
  const double t0 = cpu_seconds();
  for (std::uint64_t i = 0; i < count; ++i) put(st, from + i);
  return (cpu_seconds() - t0) * 1e6 / static_cast<double>(count);
}

void returning_vs_new(std::uint64_t limit) {
  auto st = store_of(limit);
  // 2 x limit distinct keys: the first `limit` of them end up as ghosts, in order.
  for (std::uint64_t i = 0; i < 2 * limit; ++i) put(*st, i);
  const std::uint64_t m = std::min<std::uint64_t>(limit / 8, 4000);
  // Returning keys from the young end of the ghost queue (none of them is popped meanwhile),
  // then as many keys never seen.
  const double back = admit_cost(*st, limit - m, m);
  const double fresh = admit_cost(*st, 10 * limit, m);
  std::printf("limit %8llu: returning key %8.2f us, new key %6.2f us, ratio %6.2f  (ghosts %zu)\n",
              static_cast<unsigned long long>(limit), back, fresh, back / fresh, st->queue_state().ghost);
}

std::int64_t live_after(std::uint64_t limit, std::uint64_t inserts) {
  const std::int64_t before = g_live_bytes.load();
  std::int64_t used;
  {
    auto st = store_of(limit);
    for (std::uint64_t i = 0; i < inserts; ++i) put(*st, i);
    used = g_live_bytes.load() - before;
  }
  return used;
}

void ghost_bytes(std::uint64_t limit) {
  const std::int64_t no_ghosts = live_after(limit, limit);
  const std::int64_t full = live_after(limit, 2 * limit);  // `limit` ghosts, as many entries
  std::printf("limit %8llu: heap %7.1f MiB without ghosts, %7.1f MiB with %llu ghosts: %6.1f bytes per ghost key\n",
              static_cast<unsigned long long>(limit), no_ghosts / 1048576.0, full / 1048576.0,
              static_cast<unsigned long long>(limit), static_cast<double>(full - no_ghosts) / static_cast<double>(limit));
}

void routes(std::uint64_t entries) {
  config::ProxyConfig cfg;
  cfg.max_entries = entries + 1;
  auto state = server::build_app_state(cfg, nullptr).value();
  for (std::uint64_t i = 0; i < entries; ++i) state.cache->insert(key_of(i), "k", tiny(), state.owner_name, "global");
  auto per_call = [&](server::status::Answer (*f)(const server::AppState&)) {
    const int calls = entries > 100000 ? 10 : 1000;
    std::size_t body = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) body += f(state).body.size();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / calls;
    return std::pair{ms, body / calls};
  };
  const auto stats = per_call(server::status::serve_stats);
  const auto prom = per_call(server::status::serve_prometheus);
  std::printf("%8llu entries: /stats %8.3f ms, /metrics/prometheus %8.3f ms (body %zu B)\n",
              static_cast<unsigned long long>(entries), stats.first, prom.first, prom.second);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t max_limit = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  std::printf("== admission: a returning key against a new key (thread CPU per insert)\n");
  for (std::uint64_t l : {10'000ull, 100'000ull, 300'000ull, 1'000'000ull})
    if (l <= max_limit) returning_vs_new(l);
  std::printf("== memory per remembered ghost key (counted heap)\n");
  for (std::uint64_t l : {100'000ull, 1'000'000ull})
    if (l <= max_limit) ghost_bytes(l);
  std::printf("== census readers (wall time per call)\n");
  for (std::uint64_t n : {1'000ull, 1'000'000ull})
    if (n <= max_limit) routes(n);
  return 0;
}
