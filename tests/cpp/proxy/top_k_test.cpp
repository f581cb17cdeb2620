// What a ranked list fetched with one top_k answers of another, and what a flight must ask so that
// its answer answers every road it serves, whatever the backend gives.
#include "proxy/top_k.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvane::proxy::top_k {
namespace {

using Ask = std::optional<std::uint64_t>;

std::vector<Ask> asks() {
  std::vector<Ask> all{std::nullopt};
  for (std::uint64_t k : {0, 1, 2, 3, 9, 10, 11, 20, 1000}) all.emplace_back(k);
  return all;
}

// What a flight covers it answers: for every ask it covers and anything the backend gives (and
// the scope keeps of it), the answer answers that ask. And what roads gather for a flight, its
// ask covers, while it asks no more than the largest of them (none counting as 10 beside others).
TEST(TopK, AFlightAnswersEveryAskItCoversWhateverTheBackendGives) {
  for (const Ask sent : asks()) {
    for (const Ask asked : asks()) {
      if (!covers(sent, asked)) continue;
      for (std::size_t gave : {0, 1, 2, 5, 10, 19, 20, 21, 999, 1000, 1001}) {
        for (std::size_t held : {std::size_t{0}, gave / 2, gave}) {
          EXPECT_TRUE(answers({sent, held, gave}, asked))
              << "sent " << sent.value_or(-1) << " asked " << asked.value_or(-1) << " gave " << gave;
        }
      }
    }
  }
  for (const Ask a : asks()) {
    for (const Ask b : asks()) {
      if (asks_zero(a) != asks_zero(b)) continue;  // never gathered together
      Gathered g(a);
      g.add(b);
      EXPECT_TRUE(covers(g.sent(), a) && covers(g.sent(), b)) << a.value_or(-1) << " " << b.value_or(-1);
      const std::uint64_t most = std::max(a.value_or(kUnnamed), b.value_or(kUnnamed));
      EXPECT_LE(g.sent().value_or(0), most);
    }
  }
}

// "The backend had no more" is read from what it gave, not from what the scope kept of it.
TEST(TopK, WhatTheScopeDroppedDoesNotReadAsTheBackendHavingNoMore) {
  struct Case {
    const char* name;
    Fetched f;
    Ask asked;
    bool answers;
    std::size_t shown;
  };
  const Case cases[] = {
      {"10 asked, 10 given, 2 kept: 50 may have more", {10, 2, 10}, 50, false, 2},
      {"10 asked, 10 given, 2 kept: 5 is a part of it", {10, 2, 10}, 5, true, 2},
      {"10 asked, 7 given, 2 kept: it had no more", {10, 2, 7}, 1000, true, 2},
      {"3 asked, 3 given, 1 kept: 10 may have more", {3, 1, 3}, 10, false, 1},
      {"none asked, 10 given, 2 kept: 20 may have more", {std::nullopt, 2, 10}, 20, false, 2},
      {"none asked, none wanted: whole", {std::nullopt, 2, 10}, std::nullopt, true, 2},
      {"20 asked, 20 given, 4 kept: none reads as 10", {20, 4, 20}, std::nullopt, true, 4},
      {"0 asked, 10 given: 0 answered whole", {0, 10, 10}, 0, true, 10},
      {"5 asked: 0 never answered", {5, 5, 5}, 0, false, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answers(c.f, c.asked), c.answers) << c.name;
    EXPECT_EQ(shown(c.f, c.asked), c.shown) << c.name;
  }
}

}  // namespace
}  // namespace quorvane::proxy::top_k
