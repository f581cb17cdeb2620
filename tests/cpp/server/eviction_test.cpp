#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "proxy/server/cache_store.h"

namespace quorvane::server {
namespace {

CacheKey key_of(std::uint64_t n) {
  CacheKey k;
  for (int i = 0; i < 8; ++i) {
    k.bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
    k.bytes[8 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  return k;
}

proxy::QueryResponse response_of(std::size_t content_bytes = 1, std::size_t results = 1) {
  proxy::QueryResponse r;
  for (std::size_t i = 0; i < results; ++i)
    r.results.push_back({"i", 1.0f, std::string(content_bytes, 'c'), std::nullopt, std::nullopt});
  return r;
}

class Eviction : public ::testing::Test {
 protected:
  void make(std::uint64_t capacity, std::uint64_t budget = 0) {
    CacheSettings s;
    s.capacity = capacity;
    s.memory_budget = budget;
    store = std::make_unique<CacheStore>(s, bus, std::make_shared<ManualClock>());
  }
  void put(std::uint64_t n, std::size_t content_bytes = 1, std::size_t results = 1) {
    store->insert(key_of(n), "k", response_of(content_bytes, results), "o", "t");
  }
  bool has(std::uint64_t n) const { return store->get(key_of(n)) != nullptr; }
  bool present(std::uint64_t n) const {  // without touching the frequency
    for (const auto& [k, e] : store->entries())
      if (k == key_of(n)) return true;
    return false;
  }
  std::shared_ptr<proxy::CdcBus> bus;
  std::unique_ptr<CacheStore> store;
};

TEST_F(Eviction, TargetsDeriveFromCapacity) {
  struct Case {
    std::uint64_t capacity, small, main, ghost;
  };
  const Case cases[] = {{10000, 1000, 9000, 10000}, {15, 1, 14, 15}, {25, 2, 23, 25}, {1, 1, 0, 1}, {0, 1, 0, 1}};
  for (const Case& c : cases) {
    make(c.capacity);
    const auto q = store->queue_state();
    EXPECT_EQ(q.small_target, c.small) << c.capacity;
    EXPECT_EQ(q.main_target, c.main) << c.capacity;
    EXPECT_EQ(q.ghost_capacity, c.ghost) << c.capacity;
  }
  make(1);
  put(1);
  put(2);
  EXPECT_EQ(store->len(), 1u);
  EXPECT_TRUE(present(2));
}

TEST_F(Eviction, NewKeysFillSmallAndTheOldestUnreadBecomesAGhost) {
  make(10);
  for (int i = 1; i <= 10; ++i) put(i);
  EXPECT_EQ(store->queue_state().small, 10u);  // only the sum of the targets limits the count
  put(11);
  EXPECT_FALSE(present(1));
  EXPECT_TRUE(store->is_ghost(key_of(1)));
  EXPECT_EQ(store->len(), 10u);

  // Back while remembered: straight to the back of main, and the ghost is gone.
  put(1);
  EXPECT_TRUE(store->in_main(key_of(1)));
  EXPECT_FALSE(store->is_ghost(key_of(1)));
  EXPECT_FALSE(present(2));
}

TEST_F(Eviction, ReadEntriesArePromotedInsteadOfEvicted) {
  make(10);
  for (int i = 1; i <= 10; ++i) put(i);
  ASSERT_TRUE(has(1));
  put(11);
  EXPECT_TRUE(present(1));
  EXPECT_TRUE(store->in_main(key_of(1)));
  EXPECT_EQ(store->get(key_of(1))->access_frequency.load(), 1);  // reset by the pass, then read once more
  EXPECT_FALSE(present(2));
}

TEST_F(Eviction, AllSmallReadPromotesThemAndEvictsFromMain) {
  make(10);
  for (int i = 1; i <= 5; ++i) put(i);
  const std::uint64_t each = store->held_bytes() / 5;  // what the budget counts of one
  for (int i = 1; i <= 5; ++i) has(i);
  store->shrink_to_budget(4 * each);
  EXPECT_FALSE(present(1));
  for (int i = 2; i <= 5; ++i) EXPECT_TRUE(store->in_main(key_of(i))) << i;
  EXPECT_FALSE(store->is_ghost(key_of(1)));  // evicted from main: no ghost

  // A read entry of main gets a second chance; an unread one goes.
  has(3);
  store->shrink_to_budget(3 * each);
  EXPECT_TRUE(present(3));
  EXPECT_FALSE(present(2));

  // A pass over main where everything was read evicts nothing, and the loop ends.
  for (int i = 3; i <= 5; ++i) has(i);
  store->shrink_to_budget(1);
  EXPECT_EQ(store->len(), 3u);
  store->shrink_to_budget(1);
  EXPECT_EQ(store->len(), 0u);
  EXPECT_EQ(store->bytes_in_use(), 0u);
}

TEST_F(Eviction, OversizedEntryEvictsUnreadAheadOfItAndItself) {
  bus = std::make_shared<proxy::CdcBus>("n", 8);
  auto rx = bus->subscribe();
  make(100, 2000);
  put(1);
  put(2);
  put(3);
  has(2);
  put(4, 5000);
  EXPECT_FALSE(present(1));
  EXPECT_TRUE(present(2));  // read: promoted to main
  EXPECT_FALSE(present(3));
  EXPECT_FALSE(present(4));
  EXPECT_EQ(store->len(), 1u);
  EXPECT_LE(store->bytes_in_use(), 2000u);
  int upserts = 0;
  for (auto r = rx.try_recv(); r && r->value; r = rx.try_recv()) ++upserts;
  EXPECT_EQ(upserts, 4);  // the evicted entry is still announced
}

TEST_F(Eviction, NewKeysOutliveTheirAdmissionInACacheOfReadKeys) {
  // Every key of a full cache read, then new keys each stored and asked once more, as a burst of
  // the same query does: each must still be there for its second ask.
  make(100);
  for (int i = 1; i <= 100; ++i) put(i);
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(has(i));
  put(101);
  // Every key of small was read: all promoted, and the oldest of main, unread since, went.
  EXPECT_FALSE(present(1));
  for (int i = 2; i <= 100; ++i) ASSERT_TRUE(store->in_main(key_of(i))) << i;
  EXPECT_TRUE(store->in_small(key_of(101)));
  int found = has(101) ? 1 : 0;
  for (int i = 102; i <= 300; ++i) {
    put(i);
    found += has(i) ? 1 : 0;
  }
  EXPECT_EQ(found, 200);
  // Each admission took the oldest key of main, leaving no ghost.
  std::vector<std::uint64_t> left, want;
  for (std::uint64_t i = 1; i <= 300; ++i) {
    if (present(i)) left.push_back(i);
    if (i > 200) want.push_back(i);
  }
  EXPECT_EQ(left, want);
  EXPECT_EQ(store->queue_state().ghost, 0u);
}

TEST_F(Eviction, AnAdmissionEvictsAnotherKeyWhileOneCanGo) {
  struct Op {
    char what;  // 'p' put, 'r' read, 'x' remove, each key of [from, to] in order
    std::uint64_t from, to;
  };
  struct Case {
    const char* name;
    std::uint64_t capacity;
    std::uint64_t budget_entries;  // 0: no budget; else room for that many entries and a half
    std::vector<Op> ops;           // the last one puts `admitted`
    std::uint64_t admitted;
    bool admitted_to_main;
    std::uint64_t evicted;
    bool evicted_ghost;  // evicted from small rather than main
    std::uint64_t left;
  };
  const Case cases[] = {
      {"every older key of small read", 10, 0, {{'p', 1, 10}, {'r', 1, 10}, {'p', 11, 11}}, 11, false, 1, false, 10},
      {"every older entry read, over the budget",
       100,
       3,
       {{'p', 1, 3}, {'r', 1, 3}, {'p', 4, 4}},
       4,
       false,
       1,
       false,
       3},
      // 1 comes back to main ahead of the keys small promotes; passed over, it leaves 2,
      // promoted and unread since, to go.
      {"a returning ghost after every key of small was read",
       10,
       0,
       {{'p', 1, 11}, {'r', 2, 11}, {'p', 1, 1}},
       1,
       true,
       2,
       false,
       10},
      // Nothing in small and every key of main read: the first walk only resets them, the second
      // takes the oldest.
      {"a returning ghost after every key of main was read",
       10,
       0,
       {{'p', 1, 12}, {'r', 3, 12}, {'p', 1, 1}, {'r', 4, 12}, {'r', 1, 1}, {'p', 2, 2}},
       2,
       true,
       4,
       false,
       10},
      // A new key alone in small (the walk that took 2 promoted all the others) and every key of
      // main read: the first walk passes over the new key and only resets the others; the second
      // takes the oldest of them, not the new key.
      {"a new key after every key of main was read",
       10,
       0,
       {{'p', 1, 11}, {'r', 2, 11}, {'p', 1, 1}, {'r', 3, 11}, {'r', 1, 1}, {'p', 12, 12}},
       12,
       false,
       3,
       false,
       10},
      {"a new key over the budget after every key of main was read",
       100,
       3,
       {{'p', 1, 4}, {'r', 2, 4}, {'p', 1, 1}, {'r', 3, 4}, {'r', 1, 1}, {'p', 5, 5}},
       5,
       false,
       3,
       false,
       3},
      // The key removed and stored again stands twice in small: its older copy names the new
      // entry too, and must not take it.
      {"a key stored again after its removal", 3, 0, {{'p', 1, 3}, {'x', 1, 1}, {'p', 1, 1}}, 1, false, 2, true, 2},
  };
  make(100);
  put(1);
  const std::uint64_t each = store->held_bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.capacity, c.budget_entries == 0 ? 0 : c.budget_entries * each + each / 2);
    for (const Op& op : c.ops) {
      for (std::uint64_t k = op.from; k <= op.to; ++k) {
        switch (op.what) {
          case 'p':
            put(k);
            break;
          case 'r':
            EXPECT_TRUE(has(k)) << "read " << k;
            break;
          case 'x':
            EXPECT_NE(store->remove(key_of(k)), nullptr) << "remove " << k;
            break;
        }
      }
    }
    EXPECT_TRUE(present(c.admitted));
    EXPECT_EQ(store->in_main(key_of(c.admitted)), c.admitted_to_main);
    EXPECT_EQ(store->in_small(key_of(c.admitted)), !c.admitted_to_main);
    EXPECT_FALSE(present(c.evicted));
    EXPECT_EQ(store->is_ghost(key_of(c.evicted)), c.evicted_ghost);
    EXPECT_EQ(store->len(), c.left);
  }
}

TEST_F(Eviction, ShrinkToBudget) {
  struct Case {
    std::uint64_t budget;
    std::uint64_t left;
  };
  // The budget bounds what the entries hold: of these tiny ones, a little more than the 264 bytes
  // each is estimated at (256 + 1 + 1 + 4 + "o" + "k"), which the statistics show.
  std::uint64_t each = 0;
  {
    make(100);
    for (int i = 1; i <= 5; ++i) put(i);
    each = store->held_bytes() / 5;
    EXPECT_EQ(store->bytes_in_use(), 5u * 264);
    EXPECT_GE(each, 264u);
    EXPECT_LE(each, 264u + 64);
  }
  const Case cases[] = {{0, 5}, {1'000'000, 5}, {1, 0}, {3 * each, 3}, {3 * each - 1, 2}};
  for (const Case& c : cases) {
    make(100);
    for (int i = 1; i <= 5; ++i) put(i);
    store->shrink_to_budget(c.budget);
    EXPECT_EQ(store->memory_budget(), c.budget);
    EXPECT_EQ(store->len(), c.left) << c.budget;
  }
}

// An answer of many empty results holds about twice what it is estimated at (a row of 24 bytes per
// result against the estimate's 5): an insert evicts by what entries hold, so the cache never holds
// more than its budget, though the statistics' estimates stay far below it.
TEST_F(Eviction, InsertsKeepWhatEntriesHoldWithinTheBudgetNotTheirEstimates) {
  make(100);
  put(1, 0, 40);
  const std::uint64_t each = store->held_bytes(), estimated = store->bytes_in_use();
  ASSERT_GE(each, estimated * 3 / 2);

  make(100, 10 * each + each / 2);
  for (int i = 1; i <= 30; ++i) {
    put(i, 0, 40);
    ASSERT_LE(store->held_bytes(), store->memory_budget()) << "after " << i << " inserts";
  }
  EXPECT_EQ(store->len(), 10u);
  EXPECT_LT(store->bytes_in_use(), store->memory_budget() * 3 / 4);

  // An entry whose estimate fits the budget while what it holds does not goes as an oversized one
  // does: the unread entry ahead of it and then itself, the read one staying.
  make(100, (each + estimated) / 2);
  put(1);
  put(2);
  has(2);
  put(3, 0, 40);
  EXPECT_FALSE(present(1));
  EXPECT_TRUE(present(2));
  EXPECT_FALSE(present(3));
  EXPECT_LE(store->held_bytes(), store->memory_budget());
}

TEST_F(Eviction, BudgetOfZeroDisablesTheMemoryLimit) {
  make(100, 0);
  for (int i = 1; i <= 20; ++i) put(i, 10000);
  EXPECT_EQ(store->len(), 20u);
}

TEST_F(Eviction, OnlyTheLatestGhostsAreRemembered) {
  make(3);
  for (int i = 1; i <= 10; ++i) put(i);  // 1..7 evicted from small in order
  const auto q = store->queue_state();
  EXPECT_EQ(q.ghost, 3u);
  EXPECT_FALSE(store->is_ghost(key_of(4)));
  for (int i = 5; i <= 7; ++i) EXPECT_TRUE(store->is_ghost(key_of(i))) << i;
}

TEST_F(Eviction, GhostsKeepTheirOrderAndOnlyTheLatestAreRemembered) {
  make(10);  // small target 1, main target 9, ghost capacity 10
  for (int i = 1; i <= 15; ++i) put(i);  // 1..5 evicted from small, in order
  struct Step {
    std::uint64_t put;
    std::vector<std::uint64_t> ghosts;  // oldest first
  };
  // 3 comes back: to main, its ghost gone, 6 evicted in its place; the front then pops past
  // where 3 stood, in order, keeping the latest ten.
  const Step steps[] = {
      {3, {1, 2, 4, 5, 6}},
      {16, {1, 2, 4, 5, 6, 7}},
      {17, {1, 2, 4, 5, 6, 7, 8}},
      {18, {1, 2, 4, 5, 6, 7, 8, 9}},
      {19, {1, 2, 4, 5, 6, 7, 8, 9, 10}},
      {20, {1, 2, 4, 5, 6, 7, 8, 9, 10, 11}},
      {21, {2, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {22, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {23, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
      {5, {6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},  // back again: main; 15 evicted in its place
      {24, {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
  };
  for (const Step& st : steps) {
    put(st.put);
    const std::size_t kept = std::min<std::size_t>(st.ghosts.size(), 10);
    const std::vector<std::uint64_t> want(st.ghosts.end() - kept, st.ghosts.end());
    EXPECT_EQ(store->queue_state().ghost, want.size()) << "after " << st.put;
    for (std::uint64_t k = 1; k <= 30; ++k) {
      const bool ghost = std::find(want.begin(), want.end(), k) != want.end();
      EXPECT_EQ(store->is_ghost(key_of(k)), ghost) << "key " << k << " after " << st.put;
    }
  }
  EXPECT_TRUE(store->in_main(key_of(3)));
  EXPECT_TRUE(store->in_main(key_of(5)));
  EXPECT_TRUE(present(3));
}

TEST_F(Eviction, AKeyQueuedTwiceLeavesTwoGhosts) {
  struct Case {
    bool comes_back;  // stored again while both ghosts stand
  };
  for (const Case c : {Case{true}, Case{false}}) {
    make(3);  // targets 1 + 2, ghost capacity 3
    put(1);
    store->remove(key_of(1));
    put(1);  // a new key again: 1 stands twice in small
    put(2);
    put(3);  // evicts the first copy of 1, whose entry is the second one's
    EXPECT_FALSE(present(1));
    put(4);  // the second copy has no entry: a ghost all the same; then 2 goes
    EXPECT_EQ(store->queue_state().ghost, 3u);
    EXPECT_TRUE(store->is_ghost(key_of(1)));
    EXPECT_TRUE(store->is_ghost(key_of(2)));
    if (c.comes_back) {
      put(1);  // every copy goes with the ghost; three entries: nothing to evict
      EXPECT_TRUE(store->in_main(key_of(1)));
      EXPECT_FALSE(store->is_ghost(key_of(1)));
      EXPECT_EQ(store->queue_state().ghost, 1u);
      EXPECT_TRUE(store->is_ghost(key_of(2)));
      EXPECT_TRUE(present(3));
    } else {
      put(5);
      put(6);  // 3 becomes a ghost; the front copy of 1 pops and takes 1 out of the index
      EXPECT_EQ(store->queue_state().ghost, 3u);
      EXPECT_FALSE(store->is_ghost(key_of(1)));
      EXPECT_TRUE(store->is_ghost(key_of(2)));
      EXPECT_TRUE(store->is_ghost(key_of(3)));
      put(1);  // not remembered: a new key, into small; 4 goes, and the younger copy of 1 pops
      EXPECT_TRUE(store->in_small(key_of(1)));
      EXPECT_FALSE(store->in_main(key_of(1)));
      EXPECT_EQ(store->queue_state().ghost, 3u);
      for (int k = 2; k <= 4; ++k) EXPECT_TRUE(store->is_ghost(key_of(k))) << k;
      put(7);  // 5 goes, 2 pops
      EXPECT_FALSE(store->is_ghost(key_of(2)));
      for (int k = 3; k <= 5; ++k) EXPECT_TRUE(store->is_ghost(key_of(k))) << k;
    }
  }
}

TEST_F(Eviction, AReturningKeyCostsALookupNotAWalkOfTheGhosts) {
  const std::uint64_t n = 4000;
  make(n);
  for (std::uint64_t i = 0; i < 2 * n; ++i) put(i);  // 0 .. n-1 are ghosts
  ASSERT_EQ(store->queue_state().ghost, n);
  const auto before = store->queue_state().ghost_steps;
  for (std::uint64_t i = 0; i < n; ++i) {
    put(i);  // back: into main, and one key of small becomes a ghost in its place
    ASSERT_TRUE(store->in_main(key_of(i)) || i + 1 < n) << i;
  }
  EXPECT_EQ(store->queue_state().ghost, n);
  // Each admission pushes one ghost and drops forgotten ones now and then: a few slots on
  // average, where a walk of the queue would visit n each time.
  EXPECT_LE(store->queue_state().ghost_steps - before, 8 * n);
  for (std::uint64_t i = 0; i < n; ++i) ASSERT_FALSE(store->is_ghost(key_of(i))) << i;
}

TEST_F(Eviction, AFullGhostQueueCostsUnderTwentyFourBytesAKey) {
  const std::uint64_t n = 50000;
  make(n);
  for (std::uint64_t i = 0; i < 3 * n; ++i) put(i);
  const auto q = store->queue_state();
  ASSERT_EQ(q.ghost, n);
  EXPECT_LE(q.ghost_bytes, 24 * n);
  store->clear();
  EXPECT_EQ(store->queue_state().ghost_bytes, 0u);
}

}  // namespace
}  // namespace quorvane::server
