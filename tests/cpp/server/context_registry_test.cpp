/*
 * Tests ContextRegistry against a ManualClock so that every time it records is exact. The tests
 * cover the "default" context it starts with, its error texts, the hit and miss counters of each
 * context, the dropping of the least recently selected names beyond its limit, and creation and
 * selection from several threads at once. Each test builds its own registry and shares nothing
 * with the others.
 */
#include "proxy/server/context_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;

// Built by appending: GCC 12 warns falsely on literal + to_string.
std::string numbered(const char* prefix, int n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

// Sorted, so that comparisons do not depend on the order in which list() gives its entries.
std::vector<std::string> names(const ContextRegistry& r) {
  std::vector<std::string> out;
  for (const auto& d : r.list()) out.push_back(d.id);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ContextRegistry, StartsWithDefaultAndStartUpAddsGlobal) {
  auto clock = std::make_shared<ManualClock>(1'700'000'123'456);
  ContextRegistry r(clock);
  EXPECT_EQ(names(r), std::vector<std::string>{"default"});
  EXPECT_EQ(r.current_name(), "default");
  auto d = r.get("default");
  ASSERT_TRUE(d);
  // The clock runs in milliseconds and the stored times are whole seconds, so 1'700'000'123'456
  // becomes 1'700'000'123.
  EXPECT_EQ(d->created_at, 1'700'000'123u);
  EXPECT_EQ(d->last_accessed, d->created_at);
  EXPECT_EQ(d->query_mode, proxy::QueryMode::Unknown);
  EXPECT_EQ(d->upstream_type, proxy::UpstreamType::Unknown);

  ASSERT_TRUE(r.create(ContextRegistry::global_name()).ok());
  ASSERT_TRUE(r.switch_to(ContextRegistry::global_name()).ok());
  EXPECT_EQ(names(r), (std::vector<std::string>{"default", "global"}));
  EXPECT_EQ(r.current_name(), "global");

  // Selecting again never moves the access time away from the creation time.
  clock->advance(90s);
  ASSERT_TRUE(r.switch_to("default").ok());
  ASSERT_TRUE(r.switch_to("global").ok());
  EXPECT_EQ(r.get("default")->last_accessed, 1'700'000'123u);
  EXPECT_EQ(r.get("global")->last_accessed, r.get("global")->created_at);
}

TEST(ContextRegistry, ErrorTexts) {
  using K = ContextError::Kind;
  // DefaultNotDeletable takes no name: its text ignores the empty string it is given.
  const std::pair<ContextError, const char*> cases[] = {
      {{K::NotFound, "docs"}, "Context not found: docs"},
      {{K::AlreadyExists, "a:b"}, "Context already exists: a:b"},
      {{K::DefaultNotDeletable, ""}, "Cannot delete the default context"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(e.text(), want);
}

TEST(ContextRegistry, CreatingAKnownNameLeavesItAlone) {
  ContextRegistry r(std::make_shared<ManualClock>());
  ASSERT_TRUE(r.create("docs").ok());
  r.record_hit("docs");
  r.record_miss("docs");
  r.record_hit("nowhere");  // ignored
  auto again = r.create("docs");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "Context already exists: docs");
  auto c = r.counters("docs");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->hits, 1u);
  EXPECT_EQ(c->misses, 1u);
  // Queries counts both kinds, so one hit plus one miss gives 2.
  EXPECT_EQ(c->queries, 2u);
  // Recording a hit under an unknown name made no context, so it has no counters.
  EXPECT_FALSE(r.counters("nowhere"));
}

TEST(ContextRegistry, DropsTheLeastRecentlySelectedBeyondTen) {
  auto clock = std::make_shared<ManualClock>();
  ContextRegistry r(clock);
  for (int i = 1; i <= 12; ++i) {
    clock->advance(1s);
    ASSERT_TRUE(r.switch_to(numbered("c", i)).ok());
  }
  std::vector<std::string> want{"default"};
  for (int i = 4; i <= 12; ++i) want.push_back(numbered("c", i));
  std::sort(want.begin(), want.end());
  // Twelve new names plus "default" make 13, three over the limit of ten, so the three selected
  // first (c1 to c3) are dropped.
  EXPECT_EQ(names(r), want);
  EXPECT_EQ(r.current_name(), "c12");

  // Selecting an old name again protects it; the current and "default" always survive.
  clock->advance(1s);
  ASSERT_TRUE(r.switch_to("c4").ok());
  clock->advance(1s);
  ASSERT_TRUE(r.switch_to("fresh").ok());
  EXPECT_TRUE(r.get("c4"));
  // Once c4 is selected again, c5 is the least recently selected, and "fresh" pushes it out to
  // keep the count at ten.
  EXPECT_FALSE(r.get("c5"));
  EXPECT_TRUE(r.get("default"));
  EXPECT_EQ(r.len(), 10u);
}

TEST(ContextRegistry, ADroppedNameComesBackNew) {
  auto clock = std::make_shared<ManualClock>();
  ContextRegistry r(clock);
  ASSERT_TRUE(r.switch_to("old").ok());
  r.record_hit("old");
  const auto created = r.get("old")->created_at;
  for (int i = 0; i < 10; ++i) {
    clock->advance(2s);
    ASSERT_TRUE(r.switch_to(numbered("n", i)).ok());
  }
  // After nine new names there are 11 contexts ("default", "old", n0 to n8), and "old" is the
  // least recently selected.
  EXPECT_FALSE(r.get("old"));
  ASSERT_TRUE(r.switch_to("old").ok());
  // Coming back gives "old" new counters, and a later creation time because the clock moved 20 s.
  EXPECT_EQ(r.counters("old")->hits, 0u);
  EXPECT_GT(r.get("old")->created_at, created);
}

TEST(ContextRegistry, ConcurrentFirstUseKeepsEveryCount) {
  ContextRegistry r(std::make_shared<ManualClock>());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const std::string name = numbered("ctx", i % 5);
        // Several threads may make the same name at once, so the result is discarded; what matters
        // is that each hit lands in the single entry kept.
        if (!r.get(name)) (void)r.switch_to(name);
        r.record_hit(name);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::uint64_t total = 0;
  // Five names plus "default" stay under the limit, so none is dropped and each dereference finds
  // its counters. The total equals 8 × 200 only if no hit went to a duplicate entry.
  for (int i = 0; i < 5; ++i) total += r.counters(numbered("ctx", i))->hits;
  EXPECT_EQ(total, 8u * 200u);
}

// Many threads making unknown names current at once, as fresh hits over thousands of contexts do:
// the registry settles at its limit, keeps "default" and the current name, and every entry it
// keeps is found under its own name.
TEST(ContextRegistry, ConcurrentSelectionsOfNewNamesSettleAtTheLimit) {
  auto clock = std::make_shared<ManualClock>();
  ContextRegistry r(clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2'000; ++i) {
        // Even threads use the prefix "a" and odd ones "b". Offsetting by t * 10'000 keeps every
        // thread's names distinct, so each select makes a new context.
        const std::string name = numbered(t % 2 == 0 ? "a" : "b", t * 10'000 + i);
        auto e = r.select(name, /*unknown=*/true);
        if (e) {
          EXPECT_EQ(e->id, name);
          ContextRegistry::count_hit(*e);
        }
        // A name another thread made meanwhile is selected, not made again.
        if (i % 7 == 0) {
          const std::string shared = numbered("shared", i % 3);
          // Only three shared names exist, so the threads race to make or select the same ones.
          auto made = r.select(shared, true);
          if (made) {
            EXPECT_EQ(made->id, shared);
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  (void)r.switch_to("last");
  const auto kept = names(r);
  EXPECT_EQ(kept.size(), ContextRegistry::kMaxContexts);
  EXPECT_EQ(r.len(), kept.size());
  EXPECT_TRUE(std::binary_search(kept.begin(), kept.end(), "default"));
  EXPECT_TRUE(std::binary_search(kept.begin(), kept.end(), "last"));
  for (const auto& n : kept) {
    ASSERT_TRUE(r.get(n)) << n;
    EXPECT_EQ(r.get(n)->id, n);
  }
}

}  // namespace
}  // namespace quorvane::server
