/*
 * Tests validate_results, which returns nothing for an acceptable list or else an error carrying a
 * Reason and, for the size total, the value reached. It also tests estimate_json_size, whose
 * metadata estimate counts toward that total. The list length is checked before the entries, and
 * each entry's checks run in a fixed order, so the cases pin which reason wins when several apply.
 */
#include "proxy/validation.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorvane::proxy {
namespace {

using Reason = ResultValidationError::Reason;

SearchResult hit(std::string id, std::string content, float score = 1.0f) {
  return {std::move(id), score, std::move(content), std::nullopt, std::nullopt};
}

// Up to 1000 results and 100000 content bytes pass. Tab, LF, CR and U+00A0 are allowed, while C0
// controls, DEL and U+0080 to U+009F are not, and NUL gets its own reason. An empty id is reported
// before a bad score, a bad score before oversized content, and the first failing entry decides.
TEST(ResultValidation, FirstFailingCheckWins) {
  struct Case {
    std::vector<SearchResult> results;
    std::optional<Reason> want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {{}, std::nullopt},
      {std::vector<SearchResult>(1000, hit("a", "c")), std::nullopt},
      {std::vector<SearchResult>(1001, hit("", "")), Reason::TooManyResults},
      {{hit("a", std::string(100000, 'x'))}, std::nullopt},
      {{hit("a", std::string(100001, 'x'))}, Reason::ContentTooLarge},
      {{hit("a", "tab\tlf\ncr\r nbsp\u00A0")}, std::nullopt},
      {{hit("a", "x\x01y")}, Reason::ControlCharInContent},
      {{hit("a", "x\x7fy")}, Reason::ControlCharInContent},
      {{hit("a", "x\u0085y")}, Reason::ControlCharInContent},
      {{hit("a", "x\u0080y")}, Reason::ControlCharInContent},
      {{hit("a", "x\u009Fy")}, Reason::ControlCharInContent},
      {{hit("a", std::string("x\0y", 3))}, Reason::NulInContent},
      {{hit("", "")}, Reason::EmptyId},
      {{hit("a", "")}, std::nullopt},
      {{hit("a", "c", nan)}, Reason::ScoreNotFinite},
      {{hit("a", "c", std::numeric_limits<float>::infinity())}, Reason::ScoreNotFinite},
      {{hit("a", "c", -1.0f), hit("b", "c", 0.0f)}, std::nullopt},
      {{hit("a", "c", nan), hit("", "c")}, Reason::ScoreNotFinite},
      {{hit("", "c", nan)}, Reason::EmptyId},
      {{hit("a", std::string(100001, 'x'), nan)}, Reason::ScoreNotFinite},
  };
  for (const Case& c : cases) {
    auto got = validate_results(c.results);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.results.size();
    if (got && c.want) {
      EXPECT_EQ(got->reason, *c.want);
    }
  }
}

TEST(ResultValidation, TotalSizeLimitIsInclusive) {
  // 100 results of id "a" and 99967 bytes of content: 100 * (1 + 99967 + 32) = 10,000,000 exactly.
  std::vector<SearchResult> at_limit(100, hit("a", std::string(99967, 'x')));
  EXPECT_FALSE(validate_results(at_limit).has_value());
  // An id one byte longer gives 10,000,001, the same figure the error's value reports.
  at_limit.back().id = "ab";
  auto over = validate_results(at_limit);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->reason, Reason::TotalSizeTooLarge);
  EXPECT_EQ(over->value, 10'000'001u);

  // Metadata counts towards the total: its estimate replaces 11 bytes of content exactly.
  at_limit.back().id = "a";
  at_limit.back().metadata = nlohmann::json::object({{"k", nullptr}});  // 2 + (1 + 4 + 4) = 11
  // Shortening the content by the 11 metadata bytes puts the total back at exactly the limit.
  at_limit.back().content.resize(99967 - 11);
  EXPECT_FALSE(validate_results(at_limit).has_value());
  at_limit.back().content.push_back('x');
  auto with_meta = validate_results(at_limit);
  ASSERT_TRUE(with_meta.has_value());
  EXPECT_EQ(with_meta->reason, Reason::TotalSizeTooLarge);
}

TEST(ResultValidation, NullMetadataCountsAndAbsentMetadataDoesNot) {
  // 100 * (1 + 99967 + 32) = 10,000,000: at the limit without metadata.
  std::vector<SearchResult> at_limit(100, hit("a", std::string(99967, 'x')));
  EXPECT_FALSE(validate_results(at_limit).has_value());
  at_limit.back().metadata = nlohmann::json(nullptr);  // present: its 4 bytes go over
  auto over = validate_results(at_limit);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->reason, Reason::TotalSizeTooLarge);
  EXPECT_EQ(over->value, 10'000'004u);
  at_limit.back().content.resize(99967 - 4);
  EXPECT_FALSE(validate_results(at_limit).has_value());
}

// Scalars count their JSON text, except numbers, which always count 8. An array counts 2 plus each
// element and 1, and an object 2 plus, per member, key length + 4 + value: [1,2] is 2 + 9 + 9 =
// 20, and {"k":[1,true]} is 2 + 1 + 4 + 16 = 23.
TEST(ResultValidation, EstimatesJsonSizes) {
  struct Case {
    const char* json;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"null", 4}, {"true", 4}, {"false", 5}, {"1.5", 8}, {"-3", 8}, {"\"abc\"", 5},
      {"[]", 2},   {"{}", 2},   {"[1,2]", 20}, {R"({"k":[1,true]})", 23},
  };
  for (const Case& c : cases) EXPECT_EQ(estimate_json_size(nlohmann::json::parse(c.json)), c.want) << c.json;

  // Each of the 100000 wrappers adds 3 around the innermost 2-byte array, and the estimate is
  // expected to come back at that depth.
  nlohmann::json deep = nlohmann::json::array();
  for (int i = 0; i < 100000; ++i) deep = nlohmann::json::array({std::move(deep)});
  EXPECT_EQ(estimate_json_size(deep), 100000u * 3 + 2);
}

}  // namespace
}  // namespace quorvane::proxy
