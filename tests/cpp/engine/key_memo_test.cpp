#include "engine/key_memo.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "support/failing_allocations.h"

namespace quorvane::engine {
namespace {

using proxy::CacheKey;

// Sends every text to one set, and gives every text the same hash: only what a slot keeps of
// its context and text can tell two apart.
struct OneSet {
  std::uint64_t operator()(std::string_view) const noexcept { return 0; }
};

TEST(KeyMemo, ASlotAnswersOnlyItsOwnContextAndText) {
  BasicKeyMemo<OneSet> memo;
  // The last rows pair contexts that meet their texts at a colon: one key text ("ctx:a:b:c"),
  // two keys, which a slot that kept the joined text would mix up.
  const std::pair<std::string, std::string> asks[] = {
      {"global", "rust ownership"}, {"global", "vector databases"}, {"global", "rust ownership"},
      {"research", "rust ownership"}, {"global", "rust ownership"}, {"research", "vector databases"},
      {"research", "rust ownership"}, {"global", "vector databases"},
      {"a:b", "c"}, {"a", "b:c"}, {"a:b", "c"}, {"global:x", "y"}, {"global", "x:y"}, {"global:x", "y"},
  };
  for (const auto& [context, text] : asks) {
    const CacheKey* key = memo.key_of(context, text);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(*key, CacheKey::of_query(context, text)) << context << " / " << text;
  }
  const CacheKey joined_in_context = *memo.key_of("a:b", "c");  // copied: the next ask may reuse the slot
  EXPECT_FALSE(joined_in_context == *memo.key_of("a", "b:c"));
}

TEST(KeyMemo, TextsTheRoadRefusesAreRefusedEvenWhenTheirKeyIsKept) {
  // Both normalise to the key of "rust ownership", which the memo already holds.
  KeyMemo memo;
  BasicKeyMemo<OneSet> one_set;
  for (const char* refused : {"rust ownership\v", "rust\fownership", "   ", ""}) {
    ASSERT_NE(memo.key_of("global", "rust ownership"), nullptr);
    ASSERT_NE(one_set.key_of("global", "rust ownership"), nullptr);
    EXPECT_EQ(memo.key_of("global", refused), nullptr) << refused;
    EXPECT_EQ(one_set.key_of("global", refused), nullptr) << refused;
  }
  const std::string too_long(10001, 'x');
  EXPECT_EQ(memo.key_of("global", too_long), nullptr);
}

TEST(KeyMemo, LongTextsAreKeyedButNotKept) {
  KeyMemo memo;
  std::vector<std::string> texts;
  for (int i = 0; i < 2000; ++i) texts.push_back(std::to_string(i) + std::string(9000, 'a' + i % 26));
  for (const auto& t : texts) {
    const CacheKey* key = memo.key_of("global", t);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(*key, CacheKey::of_query("global", t));
  }
  for (int i = 0; i < 4000; ++i) ASSERT_NE(memo.key_of("global", std::string(KeyMemo::kMaxKeptBytes - 6, 'b') + std::to_string(i)), nullptr);
  // Every slot's two texts within twice the kept size (a buffer grows by doubling).
  EXPECT_LE(memo.kept_bytes(), KeyMemo::kSets * 2 * 2 * KeyMemo::kMaxKeptBytes);
}

TEST(KeyMemo, AFailedAllocationLeavesNoSlotHalfUpdated) {
  // Two slots of one set hold (c1, t1) and (c2, t2); keying (c3, t3) reuses the first one's
  // buffers, which must grow. Whichever allocation fails, every pair asked first afterwards gets
  // its own key: a slot left with a new key beside an old text would answer that text wrongly.
  const std::string c1 = "context one, short enough", t1 = "the first text, short enough too";
  const std::string c2 = "context two, short enough", t2 = "the second text, short as well";
  const std::string c3 = "context three " + std::string(200, 'c'), t3 = "the third text " + std::string(200, 't');
  const std::pair<const std::string*, const std::string*> probes[] = {
      {&c1, &t1}, {&c3, &t1}, {&c1, &t3}, {&c3, &t3}, {&c2, &t2}};
  bool failed_once = false;
  for (long fail_at = 0; fail_at < 100; ++fail_at) {
    bool threw = false;
    for (const auto& [c, t] : probes) {
      BasicKeyMemo<OneSet> memo;
      memo.key_of(c1, t1);
      memo.key_of(c2, t2);
      quorvane::testing::fail_allocations_from(fail_at);
      try {
        memo.key_of(c3, t3);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      quorvane::testing::allow_allocations();
      const CacheKey* key = memo.key_of(*c, *t);
      ASSERT_NE(key, nullptr);
      EXPECT_EQ(*key, CacheKey::of_query(*c, *t)) << "allocation " << fail_at << " failed; asked " << *c << " / " << *t;
    }
    if (!threw) break;
    failed_once = true;
  }
  EXPECT_TRUE(failed_once);
}

}  // namespace
}  // namespace quorvane::engine
