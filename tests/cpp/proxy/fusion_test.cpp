#include "proxy/fusion.h"

#include <gtest/gtest.h>

namespace quorvane::proxy::cascade {
namespace {

SearchResult hit(std::string content, float score, std::string up = "u") {
  SearchResult r;
  r.id = content;
  r.content = std::move(content);
  r.score = score;
  r.upstream_id = std::move(up);
  return r;
}

std::vector<std::string> contents(const std::vector<SearchResult>& v) {
  std::vector<std::string> out;
  for (const auto& r : v) out.push_back(r.content);
  return out;
}

TEST(Fusion, OrdersBySummedReciprocalRanks) {
  struct Case {
    const char* name;
    std::vector<std::vector<SearchResult>> lists;
    std::uint64_t limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"overlap wins", {{hit("a", 1), hit("b", 1)}, {hit("b", 1), hit("c", 1)}}, 10, {"b", "a", "c"}},
      {"cut to limit", {{hit("a", 1), hit("b", 1)}, {hit("b", 1), hit("c", 1)}}, 1, {"b"}},
      {"no lists", {}, 10, {}},
      {"empty contents merge", {{hit("", 1), hit("", 2)}, {hit("", 3)}}, 10, {""}},
      {"repeat within one list counts twice", {{hit("x", 1), hit("x", 1), hit("y", 1)}, {hit("y", 1)}}, 10,
       {"x", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contents(fuse_reciprocal_rank(c.lists, 60, c.limit)), c.want);
  }
}

TEST(Fusion, KeepsHighestScoredAppearanceWithItsFields) {
  const std::vector<std::vector<SearchResult>> lists = {
      {hit("same", 0.4f, "first")},
      {hit("o1", 0.1f), hit("o2", 0.1f), hit("same", 0.9f, "second")},
      {hit("same", 0.9f, "third")},  // equal score: the earlier stays
  };
  const auto out = fuse_reciprocal_rank(lists, 60, 10);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].content, "same");
  EXPECT_FLOAT_EQ(out[0].score, 0.9f);
  EXPECT_EQ(out[0].upstream_id, "second");
  // k = 0: contributions are 1/1, 1/2, ...
  const auto k0 = fuse_reciprocal_rank({{hit("a", 1), hit("b", 1)}, {hit("b", 1), hit("c", 1)}}, 0, 10);
  EXPECT_EQ(contents(k0), (std::vector<std::string>{"b", "a", "c"}));
}

}  // namespace
}  // namespace quorvane::proxy::cascade
