/*
 * Exercises ScopeRanker, which measures each result's content against weighted seed phrases and
 * then, by mode, filters, reorders or boosts a result list. match gives whether content reaches a
 * phrase's threshold and the best similarity, and apply uses that for each result. Rankers come
 * either from explicit Settings through the ranker helper or from a ProxyScopeConfig.
 */
#include "proxy/scope.h"

#include <gtest/gtest.h>

namespace quorvane::proxy {
namespace {

// The 0.3 default seed weight is what the blend arithmetic in the rerank and boost cases assumes.
ScopeRanker ranker(ScopeMode mode, std::vector<config::WeightedPhrase> phrases, float seed_weight = 0.3f) {
  ScopeRanker::Settings s;
  s.mode = mode;
  s.phrases = std::move(phrases);
  s.seed_weight = seed_weight;
  return ScopeRanker(std::move(s));
}

SearchResult hit(std::string id, float score, std::string content) {
  return {std::move(id), score, std::move(content), std::nullopt, std::nullopt};
}

// Similarity is the share of the phrase's words found as whole words in the content, ignoring
// case: 1 of 2 gives 0.5, 1 of 4 gives 0.25, and a run-together word matches nothing. A threshold
// of 0 makes every row count as matched.
TEST(ScopeRanker, SimilarityOfAContent) {
  struct Case {
    const char* phrase;
    const char* content;
    float similarity;
  };
  const Case cases[] = {
      {"Vector Search", "all about VECTOR SEARCH engines", 1.0f},  // 2/2 + 0.3, capped
      {"vector search", "vector databases", 0.5f},
      {"vector search", "vectorsearch", 0.0f},
      {"a b c d", "d only", 0.25f},
      {"Straße ΟΔΟΣ", "straße\u00A0οδος", 1.0f},  // words split at any White_Space, full lower-casing
  };
  for (const Case& c : cases) {
    ScopeRanker r = ranker(ScopeMode::Filter, {{c.phrase, 1.0f, 0.0f}});
    ScopeMatch m = r.match(c.content);
    EXPECT_TRUE(m.matched);
    EXPECT_FLOAT_EQ(m.best_similarity, c.similarity) << c.phrase << " / " << c.content;
  }
}

// With no threshold, 0.25 is enough to keep a result, so 1 of 4 words passes and 0 does not; kept
// results keep their order and score.
TEST(ScopeRanker, FilterKeepsWhatReachesTheThreshold) {
  ScopeRanker r = ranker(ScopeMode::Filter, {{"a b c d", 1.0f, std::nullopt}});
  auto out = r.apply({hit("1", 0.9f, "a x"), hit("2", 0.8f, "nothing"), hit("3", 0.7f, "b c")});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, "1");
  EXPECT_EQ(out[1].id, "3");
  EXPECT_FLOAT_EQ(out[0].score, 0.9f);

  // A phrase of threshold 0 matches even an empty content, which filter still drops.
  ScopeRanker zero = ranker(ScopeMode::Filter, {{"q", 1.0f, 0.0f}});
  EXPECT_TRUE(zero.match("").matched);
  EXPECT_TRUE(zero.apply({hit("e", 1.0f, "")}).empty());
}

// The sort key is 0.7 × score + 0.3 × similarity: 0.35 + 0.3 = 0.65 for the match against 0.63 for
// the unmatched 0.9. The returned scores stay as given.
TEST(ScopeRanker, RerankBlendsScoreAndMatch) {
  ScopeRanker r = ranker(ScopeMode::Rerank, {{"vector search", 1.0f, std::nullopt}});
  auto out = r.apply({hit("unmatched", 0.9f, "cooking"), hit("match", 0.5f, "vector search"),
                      hit("tie-a", 0.1f, "x"), hit("tie-b", 0.1f, "y")});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].id, "match");  // 0.65 beats 0.63
  EXPECT_EQ(out[1].id, "unmatched");
  EXPECT_EQ(out[2].id, "tie-a");  // equal keys keep their order
  EXPECT_FLOAT_EQ(out[0].score, 0.5f);
  EXPECT_FLOAT_EQ(out[1].score, 0.9f);
}

// In every row only the matched result changes; the unmatched 0.4 comes back as it was.
TEST(ScopeRanker, BoostRaisesMatchingScores) {
  struct Case {
    std::vector<config::WeightedPhrase> phrases;
    float seed_weight;
    float want;
  };
  const Case cases[] = {
      {{{"vector search", 1.0f, std::nullopt}}, 0.3f, 0.65f},
      {{{"vector search", 1.0f, std::nullopt}, {"other words", 2.0f, std::nullopt}}, 0.3f, 0.575f},
      {{{"vector search", 1.0f, std::nullopt}}, 1.5f, 1.0f},  // acts as 1
      {{{"vector search", 1.0f, std::nullopt}}, -1.0f, 0.5f},  // acts as 0
      {{{"vector search", -3.0f, std::nullopt}}, 0.3f, 0.65f},  // a negative weight becomes 1
  };
  for (const Case& c : cases) {
    ScopeRanker r = ranker(ScopeMode::Boost, c.phrases, c.seed_weight);
    auto out = r.apply({hit("m", 0.5f, "vector search"), hit("n", 0.4f, "cooking")});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FLOAT_EQ(out[0].score, c.want);
    EXPECT_FLOAT_EQ(out[1].score, 0.4f);
  }
}

// A default configuration and an empty phrase list both return the input unchanged in every mode,
// filter included.
TEST(ScopeRanker, NoPhrasesLeavesResultsAlone) {
  for (ScopeMode mode : {ScopeMode::Filter, ScopeMode::Rerank, ScopeMode::Boost}) {
    ScopeRanker r = ScopeRanker::from_config(config::ProxyScopeConfig{});
    ScopeRanker m = ranker(mode, {});
    std::vector<SearchResult> in{hit("a", 0.1f, "x"), hit("b", 0.9f, "y")};
    EXPECT_EQ(r.apply(in), in);
    EXPECT_EQ(m.apply(in), in);
  }
}

// The empty seed is skipped, seeds are lower-cased and split into words, an upper-case mode string
// is accepted, and min_seed_similarity reads 0.25 although the configuration never sets it.
TEST(ScopeRanker, BuiltFromConfiguration) {
  config::ProxyScopeConfig cfg;
  cfg.seeds = {"Alpha Beta", "", "gamma"};
  cfg.mode = "BOOST";
  cfg.seed_weight = 0.5f;
  ScopeRanker r = ScopeRanker::from_config(cfg);
  ASSERT_EQ(r.phrases().size(), 2u);
  EXPECT_EQ(r.phrases()[0].text, "alpha beta");
  EXPECT_EQ(r.phrases()[0].words, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(r.mode(), ScopeMode::Boost);
  EXPECT_FLOAT_EQ(r.min_seed_similarity(), 0.25f);
  EXPECT_FLOAT_EQ(r.seed_weight(), 0.5f);
}

}  // namespace
}  // namespace quorvane::proxy
