#include "proxy/server/cache_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "common/runtime/runtime.h"
#include "common/runtime/test_runtime.h"
#include "support/eventually.h"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;
using proxy::CacheStatus;
using proxy::QueryResponse;
using proxy::SearchResult;

// A key whose first byte (the jitter input) is chosen; `n` spreads keys over shards.
CacheKey key_of(std::uint64_t n, std::uint8_t first = 0) {
  CacheKey k;
  for (int i = 0; i < 8; ++i) {
    k.bytes[8 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    k.bytes[16 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  k.bytes[0] = first;
  return k;
}

QueryResponse response_of(std::string content = "c") {
  QueryResponse r;
  r.results.push_back({"id", 0.5f, std::move(content), std::nullopt, std::nullopt});
  r.took_ms = 3;
  return r;
}

struct Fixture {
  explicit Fixture(CacheSettings s = {}, std::shared_ptr<proxy::CdcBus> bus = nullptr)
      : clock(std::make_shared<ManualClock>()), store(s, std::move(bus), clock) {}
  void put(std::uint64_t n, std::string content = "c", std::optional<std::uint64_t> top_k = std::nullopt,
           std::optional<std::size_t> gave = std::nullopt) {
    store.insert(key_of(n), "ctx:t:" + std::to_string(n), response_of(std::move(content)), "proxy-1", "t", top_k,
                 gave);
  }
  std::shared_ptr<ManualClock> clock;
  CacheStore store;
};

CacheSettings with_capacity(std::uint64_t capacity, std::uint64_t budget = 0) {
  CacheSettings s;
  s.capacity = capacity;
  s.memory_budget = budget;
  return s;
}

TEST(CacheStore, FreshnessFollowsWindowsAndPerKeyJitter) {
  struct Case {
    float jitter;
    std::uint8_t first;
    std::chrono::nanoseconds age;
    Freshness want;
  };
  const Case cases[] = {
      {0.1f, 255, 329s, Freshness::Fresh},   {0.1f, 255, 330s, Freshness::Stale},
      {0.1f, 255, 3929s, Freshness::Stale},  {0.1f, 255, 3930s, Freshness::Expired},
      {0.1f, 0, 300s - 1ns, Freshness::Fresh}, {0.1f, 0, 300s, Freshness::Stale},
      {0.1f, 0, 3900s, Freshness::Expired},  {0.1f, 128, 314s, Freshness::Fresh},
      {0.1f, 128, 315s, Freshness::Stale},   {0.0f, 255, 300s, Freshness::Stale},
      {0.0f, 255, 0s, Freshness::Fresh},
  };
  for (const Case& c : cases) {
    CacheSettings s;
    s.jitter = c.jitter;
    Fixture f(s);
    const CacheKey k = key_of(1, c.first);
    EXPECT_EQ(f.store.freshness(k), Freshness::Absent);
    f.store.insert(k, "ctx:t:q", response_of(), "o", "t");
    f.clock->advance(c.age);
    EXPECT_EQ(f.store.freshness(k), c.want) << "jitter " << c.jitter << " byte " << int(c.first) << " age "
                                            << c.age.count();
    const auto before = f.store.entries().front().second->access_frequency.load();
    const auto fresh = f.store.get_if_fresh(k, *f.clock, f.clock->now());
    EXPECT_EQ(fresh != nullptr, c.want == Freshness::Fresh);
    EXPECT_EQ(f.store.entries().front().second->access_frequency.load(), before + (fresh ? 1 : 0));
    const CacheStore::Probe p = f.store.probe(k);
    EXPECT_EQ(p.freshness, c.want);
    EXPECT_EQ(p.entry != nullptr, c.want != Freshness::Expired);
  }
}

TEST(CacheStore, FreshEntryIsGradedByTheCallersReadingOnlyWhenItIsOfTheStoresClock) {
  Fixture f;
  const CacheKey k = key_of(1);
  f.store.insert(k, "ctx:t:q", response_of(), "o", "t");
  f.clock->advance(299s);
  // A reading of the store's clock, taken before the window closed, grades as it was then.
  const SteadyTime before_close = f.clock->now();
  f.clock->advance(2s);
  EXPECT_NE(f.store.get_if_fresh(k, *f.clock, before_close), nullptr);
  EXPECT_EQ(f.store.get_if_fresh(k, *f.clock, f.clock->now()), nullptr);
  // Another clock's reading says nothing about the store's time: the store reads its own.
  ManualClock other;
  EXPECT_EQ(f.store.get_if_fresh(k, other, before_close), nullptr);
  EXPECT_EQ(f.store.get_if_fresh(key_of(2), *f.clock, before_close), nullptr);
}

TEST(CacheStore, HugeWindowsSaturateInsteadOfWrapping) {
  CacheSettings s;
  s.fresh_ttl = saturating_seconds(std::numeric_limits<std::uint64_t>::max());
  s.stale_window = saturating_seconds(std::numeric_limits<std::uint64_t>::max());
  s.jitter = 1.0f;
  Fixture f(s);
  const CacheKey k = key_of(1, 255);
  f.store.insert(k, "ctx:t:q", response_of(), "o", "t");
  f.clock->advance(100'000h);
  EXPECT_EQ(f.store.freshness(k), Freshness::Fresh);
  EXPECT_EQ(f.store.freshness_census().fresh, 1u);

  f.store.set_windows(1s, saturating_seconds(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(f.store.freshness(k), Freshness::Stale);
  EXPECT_EQ(f.store.freshness_census().stale, 1u);
}

TEST(CacheStore, GetRaisesFrequencyToThree) {
  Fixture f;
  f.put(1);
  EXPECT_EQ(f.store.get(key_of(2)), nullptr);
  EXPECT_EQ(f.store.probe(key_of(2)).freshness, Freshness::Absent);
  std::shared_ptr<const CacheEntry> e;
  for (int i = 0; i < 4; ++i) e = f.store.get(key_of(1));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->access_frequency.load(), 3);
}

TEST(CacheStore, CensusCountsAnEntryAgedExactlyTheFreshWindowAsStale) {
  Fixture f;
  f.put(1);
  f.clock->advance(std::chrono::seconds(300));
  const FreshnessCensus c = f.store.freshness_census();
  EXPECT_EQ(c.fresh, 0u);
  EXPECT_EQ(c.stale, 1u);
}

TEST(CacheStore, EntryRecordsItsInsert) {
  Fixture f;
  QueryResponse r;
  r.results.push_back({"ab", 0.5f, "cde", nlohmann::json{{"k", "v"}}, std::string("ignored-for-size")});
  r.results.push_back({"x", 1.0f, "", std::nullopt, std::nullopt});
  f.store.insert(key_of(1), "ctx:t:q", r, "owner", "ctx");
  auto e = f.store.get(key_of(1));
  ASSERT_NE(e, nullptr);
  // 256 + (2 + 3 + 4 + len {"k":"v"}) + (1 + 0 + 4) + len "owner" + len "ctx:t:q"
  EXPECT_EQ(e->estimated_size(), 256u + 18u + 5u + 5u + 7u);
  EXPECT_EQ(f.store.bytes_in_use(), e->estimated_size());
  EXPECT_EQ(e->upstream_id(), "owner");
  EXPECT_EQ(e->context_id(), "ctx");
  EXPECT_EQ(e->key_text(), "ctx:t:q");
  EXPECT_EQ(e->stored_at_ms(), 1'700'000'000'000);
  EXPECT_EQ(e->unpacked(), r);
}

TEST(CacheStore, NullMetadataIsSizedHashedAndAnnouncedAsNull) {
  auto bus = std::make_shared<proxy::CdcBus>("node", 16);
  auto rx = bus->subscribe();
  Fixture f({}, bus);
  QueryResponse null_meta;
  null_meta.results.push_back({"a", 0.5f, "c", nlohmann::json(nullptr), std::nullopt});
  QueryResponse no_meta;
  no_meta.results.push_back({"a", 0.5f, "c", std::nullopt, std::nullopt});
  f.store.insert(key_of(1), "", null_meta, "o", "t");
  f.store.insert(key_of(2), "", no_meta, "o", "t");
  // 256 + (1 + 1 + 4) + len "o", and the four bytes of "null" when it is there.
  EXPECT_EQ(f.store.get(key_of(1))->estimated_size(), 256u + 6u + 1u + 4u);
  EXPECT_EQ(f.store.get(key_of(2))->estimated_size(), 256u + 6u + 1u);
  EXPECT_EQ(f.store.get(key_of(1))->results()[0].metadata_json, "null");
  EXPECT_FALSE(f.store.get(key_of(2))->results()[0].metadata_json.has_value());
  // python3: blake3(struct.pack('<Q',1)+b'a'+struct.pack('<f',0.5)+b'c'[+b'null']).hexdigest()
  EXPECT_EQ(hex_lower(cache::hash_results(null_meta.results)),
            "d6d31f5bc32bbbfd0a7ea911aadcfd3bcfb2c8a51052fcbc0f72d5205a11c82f");
  EXPECT_EQ(hex_lower(cache::hash_results(no_meta.results)),
            "59adb217bab0e3ed1b3148d570eb0c6f860dce7fff160341cf2f76c88c7f402d");
  // The change payload writes both as null.
  for (int i = 0; i < 2; ++i) {
    auto ev = rx.try_recv();
    ASSERT_TRUE(ev && ev->value);
    EXPECT_EQ(ev->value->payload,
              R"({"results":[{"id":"a","score":0.5,"content":"c","metadata":null}],"cache_status":"miss","took_ms":0})");
  }
}

TEST(CacheStore, ResultHashMatchesAnOutsideBlake3) {
  // python3: blake3(struct.pack('<Q',1)+b'a'+struct.pack('<f',0.5)+b'c'+b'{"k":"v"}').hexdigest()
  std::vector<SearchResult> one{{"a", 0.5f, "c", nlohmann::json{{"k", "v"}}, std::nullopt}};
  EXPECT_EQ(hex_lower(cache::hash_results(one)), "57bffa728fe6808e017c78b089269f5d5886a17266f7eb2b0d9689ffa9bba847");
  EXPECT_EQ(hex_lower(cache::hash_results({})), hex_lower(blake3_digest(std::string(8, '\0'))));
  auto other_owner = one;
  other_owner[0].upstream_id = "elsewhere";
  EXPECT_EQ(cache::hash_results(one), cache::hash_results(other_owner));
}

TEST(CacheStore, ReplacingKeepsCountAndQueuesAndAdjustsBytes) {
  Fixture f(with_capacity(10));
  f.put(1, "short");
  const auto before = f.store.queue_state();
  const std::uint64_t bytes = f.store.bytes_in_use();
  f.store.get(key_of(1));
  f.put(1, "a much longer content");
  EXPECT_EQ(f.store.len(), 1u);
  EXPECT_EQ(f.store.bytes_in_use(), bytes + 16);
  const auto after = f.store.queue_state();
  EXPECT_EQ(after.small, before.small);
  EXPECT_EQ(f.store.get(key_of(1))->access_frequency.load(), 1);  // a fresh entry
}

TEST(CacheStore, AnnouncesInsertsAndClears) {
  auto bus = std::make_shared<proxy::CdcBus>("node", 16);
  auto rx = bus->subscribe();
  Fixture f({}, bus);
  f.put(1);
  f.put(2);
  EXPECT_EQ(bus->next_sequence(), 3u);
  auto first = rx.try_recv();
  ASSERT_TRUE(first && first->value);
  EXPECT_EQ(first->value->kind, proxy::CdcEventKind::Upsert);
  EXPECT_EQ(first->value->key_text, "ctx:t:1");
  EXPECT_EQ(first->value->upstream_id, "proxy-1");
  EXPECT_EQ(first->value->payload,
            R"({"results":[{"id":"id","score":0.5,"content":"c","metadata":null}],"cache_status":"miss","took_ms":3})");
  rx.try_recv();

  f.store.clear();
  f.store.clear();  // an empty store still announces
  for (int i = 0; i < 2; ++i) {
    auto ev = rx.try_recv();
    ASSERT_TRUE(ev && ev->value);
    EXPECT_EQ(ev->value->kind, proxy::CdcEventKind::Invalidate);
    EXPECT_TRUE(ev->value->key_text.empty() && ev->value->payload.empty() && ev->value->upstream_id.empty());
  }
  EXPECT_EQ(f.store.len(), 0u);
  EXPECT_EQ(f.store.bytes_in_use(), 0u);
  EXPECT_EQ(f.store.queue_state().small, 0u);
}

TEST(CacheStore, CensusUsesPlainWindows) {
  Fixture f;
  f.store.insert(key_of(1, 255), "k", response_of(), "o", "t");
  f.clock->advance(300s);  // fresh for freshness() thanks to jitter, stale for the census
  f.store.insert(key_of(2), "k", response_of(), "o", "t");
  EXPECT_EQ(f.store.freshness(key_of(1, 255)), Freshness::Fresh);
  f.clock->advance(3600s);
  f.store.insert(key_of(3), "k", response_of(), "o", "t");
  const FreshnessCensus c = f.store.freshness_census();
  EXPECT_EQ(c.total, 3u);
  EXPECT_EQ(c.fresh, 1u);
  EXPECT_EQ(c.stale, 1u);
  EXPECT_EQ(c.expired, 1u);
  EXPECT_EQ(c.max_entries, 10000u);
  EXPECT_EQ(c.bytes_in_use, f.store.bytes_in_use());
}

TEST(CacheStore, ByteCountStaysExactUnderConcurrentClears) {
  Fixture f(with_capacity(64, 64 * 300));
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < 3000; ++i) {
        const std::uint64_t n = (i * 7 + static_cast<std::uint64_t>(t) * 1'000'003) % 500;
        f.put(n, std::string(n % 90, 'x'));
        f.store.get(key_of(n + 1));
        if (i % 97 == 0) f.store.remove(key_of(n + 3));
      }
    });
  }
  std::thread clearer([&] {
    for (int i = 0; i < 300; ++i) f.store.clear();
  });
  for (auto& w : writers) w.join();
  clearer.join();
  std::uint64_t sum = 0;
  for (const auto& [k, e] : f.store.entries()) sum += e->estimated_size();
  EXPECT_EQ(f.store.bytes_in_use(), sum);
}

}  // namespace
}  // namespace quorvane::server

namespace quorvane::server {
namespace {

TEST(CacheStore, SettingsFromConfiguration) {
  config::ProxyConfig cfg;
  CacheSettings d = cache_settings_from(cfg);
  EXPECT_EQ(d.fresh_ttl, std::chrono::seconds(300));
  EXPECT_EQ(d.stale_window, std::chrono::seconds(3600));
  EXPECT_EQ(d.capacity, 10000u);
  EXPECT_FLOAT_EQ(d.jitter, 0.1f);
  EXPECT_EQ(d.memory_budget, 268435456u);

  cfg.fresh_duration_secs = std::numeric_limits<std::uint64_t>::max();
  cfg.ttl_jitter_percent = 7.0f;
  cfg.max_entries = 15;
  cfg.cache.max_memory_mb = 1;
  CacheSettings s = cache_settings_from(cfg);
  EXPECT_EQ(s.fresh_ttl, std::chrono::nanoseconds::max());
  EXPECT_FLOAT_EQ(s.jitter, 1.0f);
  EXPECT_EQ(s.capacity, 15u);
  EXPECT_EQ(s.memory_budget, 1048576u);
}

TEST(CacheStore, AnEntryLeavesMemoryWithTheStoreWhicheverWayItGoes) {
  // Hits hand out shares of the entry itself, so once no caller holds one, an entry that leaves
  // the store must leave memory: no queue, index or other record of the store may keep it.
  struct Case {
    const char* how;
    void (*drop)(Fixture&);
  };
  const Case cases[] = {
      {"removed", [](Fixture& f) { f.store.remove(key_of(1)); }},
      {"replaced", [](Fixture& f) { f.put(1, "newer"); }},
      {"cleared", [](Fixture& f) { f.store.clear(); }},
      {"evicted", [](Fixture& f) {
         for (std::uint64_t n = 2; n < 6; ++n) f.put(n);
         f.store.shrink_to_budget(1);
       }},
  };
  for (const Case& c : cases) {
    Fixture f(with_capacity(10));
    f.put(1);
    std::weak_ptr<const CacheEntry> held;
    {
      auto entry = f.store.get(key_of(1));
      ASSERT_NE(entry, nullptr);
      held = entry;
      (void)f.store.probe(key_of(1));  // read as hits read it
    }
    EXPECT_FALSE(held.expired()) << c.how;  // the entry is still in the store
    c.drop(f);
    EXPECT_TRUE(held.expired()) << c.how;
  }
}

// The census as a walk would count it: every entry graded against the plain windows.
FreshnessCensus graded_one_by_one(const CacheStore& store, SteadyTime now) {
  const auto fresh = store.fresh_ttl();
  const auto stale = store.stale_window();
  const auto limit = stale.count() > std::chrono::nanoseconds::max().count() - fresh.count()
                         ? std::chrono::nanoseconds::max()
                         : fresh + stale;
  FreshnessCensus c;
  for (const auto& [k, e] : store.entries()) {
    const auto age = std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(now - e->cached_at()));
    ++c.total;
    if (age < fresh) {
      ++c.fresh;
    } else if (age < limit) {
      ++c.stale;
    } else {
      ++c.expired;
    }
    c.bytes_in_use += e->estimated_size();
  }
  c.max_entries = store.capacity();
  return c;
}

void expect_census_exact(const CacheStore& store, const ManualClock& clock, const std::string& where) {
  const FreshnessCensus want = graded_one_by_one(store, clock.now());
  const FreshnessCensus got = store.freshness_census();
  ASSERT_EQ(got.total, want.total) << where;
  ASSERT_EQ(got.fresh, want.fresh) << where;
  ASSERT_EQ(got.stale, want.stale) << where;
  ASSERT_EQ(got.expired, want.expired) << where;
  ASSERT_EQ(got.bytes_in_use, want.bytes_in_use) << where;
  ASSERT_EQ(got.max_entries, want.max_entries) << where;
  const CacheStore::Size size = store.size();
  ASSERT_EQ(size.total, want.total) << where;
  ASSERT_EQ(size.bytes_in_use, want.bytes_in_use) << where;
}

TEST(CacheStore, CensusMatchesGradingEveryEntryThroughChurnAndTime) {
  // Windows of 10 s and 20 s, steps of up to 7 s: entries cross both ends all the time, some
  // exactly at them; inserts, replacements (their clock restarts), removals, evictions by count
  // and by budget, clears and new windows interleave.
  CacheSettings s = with_capacity(150, 150 * 400);
  s.fresh_ttl = 10s;
  s.stale_window = 20s;
  Fixture f(s);
  std::mt19937_64 rng(42);
  for (int step = 0; step < 20000; ++step) {
    const std::uint64_t n = rng() % 400;
    switch (rng() % 20) {
      case 0: case 1: case 2: case 3: case 4: case 5: case 6:
        f.put(n, std::string(rng() % 300, 'x'));  // new key or replacement
        break;
      case 7: case 8:
        f.store.remove(key_of(n));
        break;
      case 9: case 10:
        f.store.get(key_of(n));
        break;
      case 11: case 12: case 13: case 14:
        f.clock->advance(std::chrono::milliseconds(rng() % 7000));
        break;
      case 15:
        f.clock->advance(rng() % 2 ? 10s : 20s);
        break;
      case 16:
        if (rng() % 40 == 0) f.store.clear();
        break;
      case 17:
        if (rng() % 20 == 0) f.store.set_windows(std::chrono::seconds(rng() % 15), std::chrono::seconds(rng() % 25));
        break;
      case 18:
        if (rng() % 10 == 0) f.store.shrink_to_budget(150 * (100 + rng() % 300));
        break;
      default:
        break;
    }
    if (step % 3 == 0) expect_census_exact(f.store, *f.clock, "step " + std::to_string(step));
  }
}

TEST(CacheStore, CensusStaysExactUnderConcurrentChanges) {
  CacheSettings s = with_capacity(300, 300 * 300);
  s.fresh_ttl = 2s;
  s.stale_window = 3s;
  Fixture f(s);
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<std::uint64_t>(t));
      for (int i = 0; i < 20000; ++i) {
        const std::uint64_t n = rng() % 600;
        if (i % 11 == 0) {
          f.store.remove(key_of(n));
        } else {
          f.put(n, std::string(n % 50, 'x'));
        }
        if (t == 0 && i % 500 == 0) f.store.clear();
      }
    });
  }
  std::thread ticker([&] {
    while (!done.load()) {
      f.clock->advance(100ms);
      (void)f.store.freshness_census();
      std::this_thread::yield();
    }
  });
  for (auto& w : writers) w.join();
  done = true;
  ticker.join();
  for (int i = 0; i < 8; ++i) {  // settled: no drift, now and as time goes on
    expect_census_exact(f.store, *f.clock, "settled " + std::to_string(i));
    f.clock->advance(700ms);
  }
}

TEST(CacheStore, CensusGradesAnEntryOnlyWhenItCrossesAWindowsEnd) {
  CacheSettings s = with_capacity(5000);
  s.fresh_ttl = 10s;
  s.stale_window = 20s;
  Fixture f(s);
  for (std::uint64_t n = 0; n < 4000; ++n) {
    f.put(n);
    if (n % 1000 == 999) f.clock->advance(2s);  // four cohorts 2 s apart, aged 8, 6, 4 and 2 s
  }
  struct Step {
    std::chrono::nanoseconds advance;
    std::uint64_t fresh, stale, expired, graded;  // graded: entries looked at one by one
  };
  const Step steps[] = {
      {0s, 4000, 0, 0, 0},          {0s, 4000, 0, 0, 0},
      {3s, 3000, 1000, 0, 1000},    {1s, 2000, 2000, 0, 1000},  // the second cohort exactly at 10 s
      {18s, 0, 3000, 1000, 3000},   {0s, 0, 3000, 1000, 0},     // the first exactly at 30 s
      {100s, 0, 0, 4000, 3000},     {0s, 0, 0, 4000, 0},
  };
  (void)f.store.freshness_census();
  for (const Step& st : steps) {
    f.clock->advance(st.advance);
    const auto before = f.store.census_steps();
    const FreshnessCensus c = f.store.freshness_census();
    EXPECT_EQ(c.fresh, st.fresh) << st.advance.count();
    EXPECT_EQ(c.stale, st.stale) << st.advance.count();
    EXPECT_EQ(c.expired, st.expired) << st.advance.count();
    EXPECT_EQ(f.store.census_steps() - before, st.graded) << st.advance.count();
  }
  // New windows: everything is graded again, once.
  f.store.set_windows(1000s, 0s);
  auto before = f.store.census_steps();
  EXPECT_EQ(f.store.freshness_census().fresh, 4000u);
  EXPECT_EQ(f.store.census_steps() - before, 4000u);
  before = f.store.census_steps();
  EXPECT_EQ(f.store.freshness_census().fresh, 4000u);
  EXPECT_EQ(f.store.census_steps() - before, 0u);
}

std::mutex g_releasers_m;
std::vector<std::thread::id> g_releasers;  // the threads the heap's releases ran on

void note_releaser() {
  std::lock_guard lock(g_releasers_m);
  g_releasers.push_back(std::this_thread::get_id());
}

TEST(CacheStore, WhatEvictionsAndClearsLetGoGoesBackOffTheirThreadWithNoRuntimeAround) {
  // Giving pages back costs system calls: the miss that evicted, or the Python thread in clear(),
  // would wait for them. Neither gives anything back itself, and no runtime is needed for it.
  ASSERT_FALSE(rt::RuntimeHandle::current());
  entry_heap::release_unused();
  const std::size_t resident_before = entry_heap::usage().free_resident_bytes;
  entry_heap::set_release_midway(&note_releaser);
  {
    Fixture f(with_capacity(1'000'000, 4 << 20));
    const std::string content(64 << 10, 'c');  // blocks of whole pages of their own
    for (std::uint64_t n = 1; n <= 200; ++n) f.put(n, content);  // 13 MiB: evicts 2/3
    EXPECT_TRUE(testing::eventually([&] {
      std::lock_guard lock(g_releasers_m);
      return !g_releasers.empty();
    }));
    f.store.clear();
  }
  EXPECT_TRUE(testing::eventually([&] { return entry_heap::usage().free_resident_bytes <= resident_before; }));
  entry_heap::set_release_midway(nullptr);
  std::lock_guard lock(g_releasers_m);
  ASSERT_FALSE(g_releasers.empty());
  for (std::thread::id t : g_releasers) EXPECT_NE(t, std::this_thread::get_id());
  g_releasers.clear();
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// What a cache's queries leave in the C library's allocator (free chunks between live ones in a
// thread's arena) goes back in the release that follows a clear, off the clearing thread.
TEST(CacheStore, AClearHasTheAllocatorGiveBackTheFreePagesItHolds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator takes the place of the C library's";
#endif
  constexpr std::size_t kChunk = 96 << 10, kChunks = 400;  // below the allocator's own mappings
  std::vector<char*> chunks;
  std::thread([&] {
    for (std::size_t i = 0; i < kChunks; ++i) {
      chunks.push_back(static_cast<char*>(std::malloc(kChunk)));
      std::memset(chunks.back(), 1, kChunk);
    }
    // Every other one freed: free chunks between live ones, which the allocator keeps resident.
    for (std::size_t i = 0; i < kChunks; i += 2) std::free(chunks[i]);
  }).join();
  Fixture f(with_capacity(100));
  f.put(1);
  const std::size_t before = resident_bytes();
  f.store.clear();
  EXPECT_TRUE(testing::eventually([&] { return resident_bytes() + kChunks / 2 * kChunk * 3 / 4 < before; }))
      << (before - std::min(before, resident_bytes())) / 1024 << " KiB given back of " << kChunks / 2 * kChunk / 1024;
  for (std::size_t i = 1; i < kChunks; i += 2) std::free(chunks[i]);
}

// Until no trim is owed: what an earlier store owes is taken by the release a free starts.
bool nothing_owed() {
  entry_heap::deallocate(entry_heap::allocate(64).at, 64);
  return testing::eventually([] { return !entry_heap::releases().trim_owed; });
}

// A store emptied (cleared, or gone) having held entries owes the allocator one trim, taken by
// the release that follows; one that held nothing takes nothing of the heap, so that neither
// making it nor emptying it frees anything or starts a release, and owes no trim.
TEST(CacheStore, EmptyingAStoreOwesTheAllocatorATrimOnlyWhenItHeldEntries) {
  struct Case {
    const char* how;
    bool held;
    void (*empty)(std::optional<Fixture>&);
  };
  const Case cases[] = {
      {"cleared, having held entries", true, [](std::optional<Fixture>& f) { f->store.clear(); }},
      {"gone, having held entries", true, [](std::optional<Fixture>& f) { f.reset(); }},
      {"cleared and gone, having held entries", true, [](std::optional<Fixture>& f) {
         f->store.clear();
         f.reset();
       }},
      {"cleared, having held nothing", false, [](std::optional<Fixture>& f) { f->store.clear(); }},
      {"gone, having held nothing", false, [](std::optional<Fixture>& f) { f.reset(); }},
      {"cleared and gone, having held nothing", false, [](std::optional<Fixture>& f) {
         f->store.clear();
         f.reset();
       }},
  };
  for (const Case& c : cases) {
    // What an earlier store owes is taken by the release a free starts.
    entry_heap::deallocate(entry_heap::allocate(64).at, 64);
    ASSERT_TRUE(testing::eventually([] { return !entry_heap::releases().trim_owed; })) << c.how;
    const entry_heap::Releases before = entry_heap::releases();
    const std::size_t blocks = entry_heap::usage().block_bytes;
    std::optional<Fixture> f(std::in_place, with_capacity(100));
    if (c.held) {
      f->put(1);
    } else {
      EXPECT_EQ(entry_heap::usage().block_bytes, blocks) << c.how << ": an empty store took blocks of the heap";
    }
    c.empty(f);
    if (c.held) {
      EXPECT_TRUE(testing::eventually([&] { return entry_heap::releases().trims == before.trims + 1; }))
          << c.how << ": " << entry_heap::releases().trims - before.trims << " trims";
    } else {
      EXPECT_FALSE(entry_heap::releases().trim_owed) << c.how;
      EXPECT_EQ(entry_heap::usage().block_bytes, blocks) << c.how;
      EXPECT_EQ(entry_heap::releases().trims, before.trims) << c.how;
    }
  }
}

// An entry that goes in while a clear runs, its insert under way before the clear and done after,
// stays in the store, which then owes the allocator a trim when it is emptied, as for any entry.
// The mark of an entry stored used to be set as the insert began, before its shard's lock, and
// reset as the clear ended: the store kept the entry and owed nothing, and its close took no trim.
// The hook runs the clear inside the insert, between the two.
TEST(CacheStore, AnEntryPutInWhileAClearRunsIsOwedItsTrim) {
  ASSERT_TRUE(nothing_owed());
  std::optional<Fixture> f(std::in_place, with_capacity(100));
  f->put(1);
  bool cleared = false;
  f->store.set_insert_hook([&] {
    if (!std::exchange(cleared, true)) f->store.clear();
  });
  f->put(2);
  f->store.set_insert_hook(nullptr);
  ASSERT_TRUE(cleared);
  ASSERT_EQ(f->store.len(), 1u);
  ASSERT_NE(f->store.get(key_of(2)), nullptr) << "the entry put in while the clear ran is gone";
  ASSERT_TRUE(nothing_owed());
  // Held, the releases leave a trim owed where emptying the store put it.
  entry_heap::hold_releases(true);
  f.reset();
  const bool owed = entry_heap::releases().trim_owed;
  entry_heap::hold_releases(false);
  EXPECT_TRUE(owed) << "the store kept an entry and owed no trim when it went";
  EXPECT_TRUE(nothing_owed());
}

// A clear that owed a trim owes none again until an entry is stored since: a later clear, or the
// store's close, with nothing stored in between would trim the allocator once more, for pages
// nothing of the cache left there, which the host program then faults in again.
TEST(CacheStore, AStoreEmptiedAgainOwesATrimOnlyForEntriesStoredSinceTheLastClear) {
  struct Case {
    const char* how;
    bool stored_since;
    void (*empty)(std::optional<Fixture>&);
  };
  const Case cases[] = {
      {"cleared again", false, [](std::optional<Fixture>& f) { f->store.clear(); }},
      {"gone", false, [](std::optional<Fixture>& f) { f.reset(); }},
      {"stored in again and gone", true, [](std::optional<Fixture>& f) {
         f->put(2);
         f.reset();
       }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(nothing_owed()) << c.how;
    std::optional<Fixture> f(std::in_place, with_capacity(100));
    f->put(1);
    f->store.clear();
    ASSERT_TRUE(nothing_owed()) << c.how << ": the first clear's trim was never taken";
    const std::uint64_t trims = entry_heap::releases().trims;
    // Held, the releases leave a trim owed where emptying the store put it.
    entry_heap::hold_releases(true);
    c.empty(f);
    const bool owed = entry_heap::releases().trim_owed;
    entry_heap::hold_releases(false);
    EXPECT_EQ(owed, c.stored_since) << c.how;
    EXPECT_TRUE(nothing_owed()) << c.how;
    EXPECT_EQ(entry_heap::releases().trims - trims, c.stored_since ? 1u : 0u) << c.how;
  }
}

TEST(CacheStore, ClearFreesItsEntriesAfterItsLocksAndAfterTheCallersHook) {
  Fixture f(with_capacity(100));
  for (std::uint64_t n = 1; n <= 50; ++n) f.put(n);
  std::weak_ptr<const CacheEntry> kept = f.store.get(key_of(7));
  bool alive_in_hook = false;
  f.store.clear([&] {
    alive_in_hook = !kept.expired();
    // No lock is held: the store serves (and a lookup here would deadlock were one held).
    f.put(1000);
    EXPECT_NE(f.store.get(key_of(1000)), nullptr);
    EXPECT_EQ(f.store.get(key_of(7)), nullptr);
  });
  EXPECT_TRUE(alive_in_hook);  // the hook runs before the freeing, which is what it is for
  EXPECT_TRUE(kept.expired());
  EXPECT_EQ(f.store.len(), 1u);
  EXPECT_EQ(f.store.bytes_in_use(), f.store.get(key_of(1000))->estimated_size());
}

TEST(CacheStore, InsertReturnsTheEntryItStored) {
  Fixture f;
  QueryResponse r = response_of("c");
  auto entry = f.store.insert(key_of(1), "ctx:t:1", r, "o", "t");
  EXPECT_EQ(entry, f.store.get(key_of(1)));
  EXPECT_EQ(entry->key_text(), "ctx:t:1");
  EXPECT_EQ(entry->unpacked(), r);
}

}  // namespace
}  // namespace quorvane::server

namespace quorvane::server {
namespace {

// What the store holds for one-result answers of agent-like texts (its entries, its tables and
// its queues) stays close to what the memory budget counts for them, and all of it goes when the
// store is emptied, except the blocks of entries a reader still holds, which read as they did.
TEST(CacheStoreMemory, WhatTheStoreHoldsStaysWithinTheEstimatesAndGoesWithTheEntries) {
  const entry_heap::Usage before = entry_heap::usage();
  std::uint64_t estimated = 0;
  CacheStore::EntryPtr kept;
  {
    Fixture f(with_capacity(100'000));
    constexpr int kEntries = 20'000;
    for (int i = 0; i < kEntries; ++i) {
      const std::string text = "how does vector search work with BM25 scoring #" + std::to_string(i % 97) +
                               " [m " + std::to_string(i) + "]";
      const std::string context = "agent-ctx-" + std::to_string(i / 5'000);
      QueryResponse r;
      r.results.push_back({"r0", 0.9f, text, std::nullopt, std::nullopt});
      f.store.insert(CacheKey{blake3_digest(std::to_string(i))}, context + ":t:" + text, r, "proxy-1", context);
    }
    estimated = f.store.bytes_in_use();
    const std::uint64_t held = entry_heap::usage().block_bytes - before.block_bytes;
    // The 256 bytes the estimate counts for an entry's fixed parts about cover its block's
    // fields, its table slot and its queue key: what is held passes the estimates by little.
    EXPECT_LE(held, estimated + estimated / 10)
        << held / kEntries << " B held per entry, " << estimated / kEntries << " B estimated";
    EXPECT_GE(held, estimated / 2);  // the entries are there, not elsewhere

    kept = f.store.get(CacheKey{blake3_digest("7")});
    ASSERT_NE(kept, nullptr);
    f.store.clear();
    const std::uint64_t left = entry_heap::usage().block_bytes - before.block_bytes;
    // The kept entry's block and the emptied queues' first nodes, nothing of the rest.
    EXPECT_LE(left, 4096u);
  }
  EXPECT_EQ(kept->key_text(), "agent-ctx-0:t:how does vector search work with BM25 scoring #7 [m 7]");
  EXPECT_EQ(kept->upstream_id(), "proxy-1");
  EXPECT_EQ(kept->context_id(), "agent-ctx-0");
  EXPECT_EQ(kept->results()[0].content, "how does vector search work with BM25 scoring #7 [m 7]");
  kept.reset();
  EXPECT_EQ(entry_heap::usage().block_bytes, before.block_bytes);
}

}  // namespace
}  // namespace quorvane::server

namespace quorvane::server {
namespace {

// The answers' sizes move on while one entry in 16 of each size stays hot: the slabs of the old
// sizes keep a block here and there, each pinning a page or two. The heap passes that inserts start
// on the runtime's blocking pool move those entries into dense slabs, so that the entry slabs'
// resident pages past their live blocks come back under the allowance that starts a pass (a pass
// aims at half of it, by its own count of the pages in use; which slabs it empties to get there is
// its choice); nothing is evicted, every entry reads as it was inserted, in the order the census
// keeps, and a reader holding an entry keeps it whole whether it was moved or not.
TEST(CacheStoreMemory, HeapPassesPackTheEntriesOfSparseSlabsAfterSizesShift) {
  constexpr std::uint64_t kBudget = 16 << 20;
  auto content = [](std::uint64_t n, std::size_t size) {
    std::string c(size, static_cast<char>('a' + n % 26));
    return c.replace(0, std::to_string(n).size(), std::to_string(n));
  };
  auto number_of = [](const CacheEntry& e) { return std::stoull(std::string(e.key_text()->substr(6))); };
  std::map<std::uint64_t, std::size_t> size_of;
  entry_heap::release_unused();
  const std::uint64_t slack_before = entry_heap::entry_slack();
  auto runtime = rt::test_support::make_runtime();
  {
    Fixture f(with_capacity(1'000'000, kBudget));
    CacheStore::EntryPtr held;
    {
      auto entered = runtime->enter();  // inserts start their passes on this runtime's pool
      std::vector<std::uint64_t> hot;
      std::uint64_t n = 0;
      for (const std::size_t size : {1'100, 2'300, 5'000, 9'000, 20'000}) {
        for (std::uint64_t i = 0; i < kBudget * 3 / 2 / size; ++i) {
          ++n;
          f.put(n, content(n, size));
          if (n == 1) held = f.store.get(key_of(1));  // a reader from before the sizes moved on
          size_of[n] = size;
          if (i % 16 == 0) hot.push_back(n);
          if (i % 64 == 0)
            for (const std::uint64_t h : hot) f.store.get(key_of(h));
        }
      }
      EXPECT_TRUE(testing::eventually([&] { return f.store.entries_moved() > 0; }));
    }
    // Passes of its own finish what the last inserts left.
    const std::uint64_t len = f.store.len();
    const CacheStore::QueueState queues = f.store.queue_state();
    for (int pass = 0; pass < 64 && f.store.pack_heap().moved > 0;) ++pass;
    entry_heap::release_unused();
    entry_heap::release_unused();
    const std::uint64_t slack = entry_heap::entry_slack() - std::min(entry_heap::entry_slack(), slack_before);
    EXPECT_LE(slack, f.store.heap_slack_allowed())
        << "resident entry slab bytes past the live blocks, " << f.store.entries_moved() << " moved";

    EXPECT_EQ(f.store.len(), len);
    EXPECT_EQ(f.store.queue_state().small, queues.small);
    EXPECT_EQ(f.store.queue_state().main, queues.main);
    const std::string held_content = content(number_of(*held), size_of[number_of(*held)]);
    EXPECT_EQ(held->results()[0].content, held_content);
    const CacheStore::EntryPtr now = f.store.get(held->key());
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->results()[0].content, held_content);
    std::size_t checked = 0;
    for (const auto& [key, e] : f.store.entries()) {
      const std::uint64_t m = number_of(*e);
      ASSERT_EQ(key_of(m), key);
      EXPECT_EQ(e->results()[0].content, content(m, size_of[m])) << m;
      EXPECT_EQ(e->upstream_id(), "proxy-1");
      EXPECT_EQ(e->context_id(), "t");
      ++checked;
    }
    EXPECT_EQ(checked, len);
    // The census follows the moved entries: each is graded once as the windows pass.
    EXPECT_EQ(f.store.freshness_census().fresh, len);
    f.clock->advance(400s);
    EXPECT_EQ(f.store.freshness_census().stale, len);
  }
}

}  // namespace
}  // namespace quorvane::server

namespace quorvane::server {
namespace {

// Entries of one size, every other one removed: each of their slabs is left exactly half full,
// the shape no fixed threshold of sparseness catches. Thirds of them are inserted 4,000 s and
// 400 s apart (expired, stale and fresh), and some are read once or twice.
struct HalfFull {
  static constexpr int kEntries = 60'000;
  explicit HalfFull(Fixture& f, int entries = kEntries) {
    entry_heap::release_unused();
    for (int i = 0; i < entries; ++i) {
      if (i == entries / 3) f.clock->advance(4'000s);
      if (i == 2 * entries / 3) f.clock->advance(400s);
      f.put(i, content(i), top_k(i), gave(i));
    }
    for (int i = 0; i < entries; i += 2) f.store.remove(key_of(i));
    for (int i = 1; i < entries; i += 2) {
      if (i % 3 == 0) f.store.get(key_of(i));
      if (i % 9 == 0) f.store.get(key_of(i));
    }
    for (const auto& [key, e] : f.store.entries()) frequency[number_of(*e)] = e->access_frequency.load();
  }
  static std::string content(int i) {
    std::string c(200, static_cast<char>('a' + i % 26));
    return c.replace(0, std::to_string(i).size(), std::to_string(i));
  }
  static int number_of(const CacheEntry& e) { return std::stoi(std::string(e.key_text()->substr(6))); }
  // What each entry was fetched with: a top_k (none for every seventh) and how many results the
  // backend gave, more or fewer than the entry holds.
  static std::optional<std::uint64_t> top_k(int i) {
    return i % 7 == 0 ? std::nullopt : std::optional<std::uint64_t>(1 + i % 1000);
  }
  static std::size_t gave(int i) { return static_cast<std::size_t>(i % 3 == 0 ? 0 : 1 + i % 997); }
  std::map<int, std::uint8_t> frequency;
};

// A pass empties the least full slabs of entries into the others until the slack is half the
// allowance: it moves only the entries of the slabs it chose, into slabs it did not choose (so
// that the chosen ones empty and go), and each entry keeps its texts, its access frequency, its
// place in the queues and its grade in the census; a reader's entry stays whole.
TEST(CacheStoreMemory, HeapPassesEmptyTheLeastFullSlabsAndKeepEveryEntryAsItWas) {
  Fixture f(with_capacity(1'000'000));
  HalfFull shape(f);
  const CacheStore::EntryPtr held = f.store.get(key_of(1));
  shape.frequency[1] = held->access_frequency.load();
  const std::uint64_t len = f.store.len();
  const CacheStore::QueueState queues = f.store.queue_state();
  const FreshnessCensus census = f.store.freshness_census();
  ASSERT_EQ(census.expired, HalfFull::kEntries / 6);
  ASSERT_GT(entry_heap::entry_slack(), f.store.heap_slack_allowed()) << "the shape leaves too little slack";

  const CacheStore::HeapPass pass = f.store.pack_heap();
  EXPECT_GT(pass.slabs, 0u);
  EXPECT_GT(pass.moved, 0u);
  EXPECT_EQ(pass.moved, pass.named);  // each block named was an entry of the table, and moved
  EXPECT_LE(entry_heap::entry_slack(), f.store.heap_slack_allowed() / 2 + (1u << 20))
      << pass.slabs << " slabs chosen, " << pass.moved << " entries moved";

  EXPECT_EQ(f.store.len(), len);
  EXPECT_EQ(f.store.queue_state().small, queues.small);
  EXPECT_EQ(f.store.queue_state().main, queues.main);
  EXPECT_EQ(held->results()[0].content, HalfFull::content(1));
  std::size_t checked = 0;
  for (const auto& [key, e] : f.store.entries()) {
    const int n = HalfFull::number_of(*e);
    ASSERT_EQ(key_of(n), key);
    ASSERT_EQ(e->key(), key);
    EXPECT_EQ(e->results()[0].content, HalfFull::content(n)) << n;
    EXPECT_EQ(e->context_id(), "t");
    EXPECT_EQ(e->upstream_id(), "proxy-1");
    EXPECT_EQ(e->access_frequency.load(), shape.frequency[n]) << n;
    // What tells the asks an entry answers moves with it.
    EXPECT_EQ(e->top_k(), HalfFull::top_k(n)) << n;
    EXPECT_EQ(e->gave(), HalfFull::gave(n)) << n;
    ++checked;
  }
  EXPECT_EQ(checked, len);
  const FreshnessCensus after = f.store.freshness_census();
  EXPECT_EQ(after.fresh, census.fresh);
  EXPECT_EQ(after.stale, census.stale);
  EXPECT_EQ(after.expired, census.expired);
  // As the windows pass, the moved entries are graded where they stand in the census's order.
  for (const auto step : {250s, 3'500s, 400s}) {
    f.clock->advance(step);
    expect_census_exact(f.store, *f.clock, "after a pass");
  }
}

// An entry replaced while the pass builds its copy keeps the replacement: the copy of the old
// answer is dropped, not put in its place.
TEST(CacheStoreMemory, AnEntryReplacedWhileItsCopyIsBuiltKeepsTheReplacement) {
  Fixture f(with_capacity(1'000'000));
  HalfFull shape(f);
  bool replaced = false;
  f.store.set_pass_hook([&] {
    if (std::exchange(replaced, true)) return;
    for (int i = 1; i < HalfFull::kEntries; i += 2) f.put(i, "new " + std::to_string(i));
  });
  const CacheStore::HeapPass pass = f.store.pack_heap();
  f.store.set_pass_hook({});
  ASSERT_TRUE(replaced);
  EXPECT_GT(pass.named, 0u);
  for (int i = 1; i < HalfFull::kEntries; i += 2) {
    const CacheStore::EntryPtr e = f.store.get(key_of(i));
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(e->results()[0].content, "new " + std::to_string(i)) << i;
  }
}

// Slack no pass can win back (blocks readers hold after their entries left) starts one pass, and
// then none while it stays as it was, however many entries the cache holds and inserts.
TEST(CacheStoreMemory, APassThatCanMoveNothingLetsTheNextWaitForMoreSlack) {
  auto runtime = rt::test_support::make_runtime();
  Fixture f(with_capacity(1'000'000));
  auto entered = runtime->enter();  // inserts start their passes on this runtime's pool
  for (int i = 0; i < 80'000; ++i) f.put(1'000'000 + i, "x");
  // Half of 60,000 entries of another size stay with their readers once they leave the cache:
  // their slabs are half full of blocks no pass can move.
  std::vector<CacheStore::EntryPtr> readers;
  for (int i = 0; i < 60'000; ++i) f.put(i, HalfFull::content(i));
  for (int i = 0; i < 60'000; ++i) {
    CacheStore::EntryPtr e = f.store.remove(key_of(i));
    if (i % 2 == 1) readers.push_back(std::move(e));
  }
  ASSERT_GT(entry_heap::entry_slack(), f.store.heap_slack_allowed() * 2);
  f.put(2'000'000, "x");
  EXPECT_TRUE(testing::eventually([&] { return f.store.heap_passes() > 0; }));
  const std::uint64_t first = f.store.heap_passes();
  // Inserts trickle on for a while: each looks whether a pass is due.
  for (int i = 0; i < 2'000; ++i) {
    f.put(3'000'000 + i, "x");
    if (i % 20 == 0) std::this_thread::sleep_for(15ms);
  }
  EXPECT_LE(f.store.heap_passes(), first + 1) << "passes keep starting";
  EXPECT_EQ(f.store.entries_moved(), 0u);
}

// A paced pass rests after each slice three times the CPU time the slice took, so that it takes at
// most a quarter of one core (a slice too slow for that rests the longest pause, 50 ms).
TEST(CacheStoreMemory, APacedPassRestsThreeTimesWhatItWorks) {
  Fixture f(with_capacity(1'000'000));
  HalfFull shape(f, 20'000);
  const CacheStore::HeapPass pass = f.store.pack_heap(true);
  ASSERT_GT(pass.moved, 4 * CacheStore::kSliceEntries);
  ASSERT_GT(pass.worked.count(), 0);
  EXPECT_GE(pass.rested, std::min<std::chrono::nanoseconds>(3 * pass.worked, 50ms))
      << pass.worked.count() / 1000 << " us of CPU time, " << pass.rested.count() / 1000 << " us of rest";
}

// A pass on a runtime's blocking pool stops at the end of its slice once the runtime shuts down:
// the shutdown waits for that slice, not for the rest of the pass.
TEST(CacheStoreMemory, APassStopsWhenItsRuntimeShutsDown) {
  auto runtime = rt::test_support::make_runtime();
  Fixture f(with_capacity(1'000'000));
  HalfFull shape(f);
  std::atomic<int> hooked{0};
  std::atomic<bool> saw_shutdown{false};
  f.store.set_pass_hook([&] {
    if (hooked.fetch_add(1) == 0) saw_shutdown = testing::eventually([&] { return runtime->shutting_down(); });
  });
  {
    auto entered = runtime->enter();  // the insert starts a pass on this runtime's pool
    f.put(HalfFull::kEntries, "x");
  }
  ASSERT_TRUE(testing::eventually([&] { return hooked.load() > 0; })) << "no pass started";
  runtime->shutdown();  // the pass is midway through its first slice
  f.store.set_pass_hook({});
  EXPECT_TRUE(saw_shutdown);
  EXPECT_EQ(f.store.heap_passes(), 1u);
  EXPECT_GT(f.store.entries_moved(), 0u);
  EXPECT_LE(f.store.entries_moved(), CacheStore::kSliceEntries) << "the pass went on past the shutdown";
}

}  // namespace
}  // namespace quorvane::server
