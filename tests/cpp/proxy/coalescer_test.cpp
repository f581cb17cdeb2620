#include "proxy/coalescer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <vector>

#include "support/failing_allocations.h"
#include "support/run.h"

namespace quorvane::proxy {
namespace {

namespace asio = boost::asio;
using testing::settle;
using testing::start;

CacheKey key_of(const char* q) { return CacheKey::from_query("global", q).first; }

TEST(Coalescer, FollowersReceiveTheLeadersOutcome) {
  struct Case {
    const char* name;
    bool success;
  };
  for (const Case c : {Case{"success", true}, Case{"failure", false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Coalescer co;
    auto lead = co.join(key_of("q"));
    ASSERT_TRUE(lead.leader);
    auto f1 = co.join(key_of("Q "));  // same normalised key
    auto f2 = co.join(key_of("q"));
    ASSERT_TRUE(f1.follower && f2.follower);
    EXPECT_EQ(co.open_flights(), 1u);
    auto w1 = start(io, Coalescer::wait(std::move(*f1.follower)));
    auto w2 = start(io, Coalescer::wait(std::move(*f2.follower)));
    settle(io);
    EXPECT_FALSE(*w1);
    auto resp = std::make_shared<const QueryResponse>();
    lead.leader->complete(c.success ? FlightOutcome::success(resp) : FlightOutcome::failure("Request timed out"));
    EXPECT_EQ(co.open_flights(), 0u);
    settle(io);
    for (auto* w : {&w1, &w2}) {
      ASSERT_TRUE(**w && (**w)->has_value());
      const auto& out = ***w;
      EXPECT_EQ(out->ok(), c.success);
      if (c.success) {
        EXPECT_EQ(out->response(), resp);  // shared, not copied
      } else {
        EXPECT_EQ(out->error_text(), "Request timed out");
      }
    }
  }
}

TEST(Coalescer, DroppedLeaderEndsTheFlightSoFollowersNeverHang) {
  asio::io_context io;
  Coalescer co;
  std::shared_ptr<std::optional<std::optional<FlightOutcome>>> w;
  {
    auto lead = co.join(key_of("q"));
    auto f = co.join(key_of("q"));
    w = start(io, Coalescer::wait(std::move(*f.follower)));
    settle(io);
    EXPECT_FALSE(*w);
  }  // the leader's flight goes out of scope uncompleted
  settle(io);
  ASSERT_TRUE(*w);
  EXPECT_FALSE(**w);  // ended without an outcome
  EXPECT_EQ(co.open_flights(), 0u);
}

TEST(Coalescer, LateJoinerLeadsANewFlightAndOldLeaderCannotEndIt) {
  Coalescer co;
  auto first = co.join(key_of("q"));
  first.leader->complete(FlightOutcome::failure("x"));
  auto second = co.join(key_of("q"));
  ASSERT_TRUE(second.leader);
  first.leader.reset();  // destroying the completed first flight leaves the new one alone
  EXPECT_EQ(co.open_flights(), 1u);
  second.leader->complete(FlightOutcome::failure("no followers: dropped"));
  EXPECT_EQ(co.open_flights(), 0u);
  second.leader->complete(FlightOutcome::failure("completed already: ignored"));
}

using Ask = std::optional<std::uint64_t>;
constexpr Ask kNone = std::nullopt;

// With a flight in the air asking `air`, roads join one after the other asking `asks`: each
// follows it when what it asks covers the road's own, else waits for the next flight, the first
// such road leading it and the others following it; roads asking 0 keep to flights of their own.
// The next flight, once the first ends, asks for the largest ask waiting, none counting as 10.
TEST(Coalescer, ARoadTheFlightInTheAirDoesNotCoverWaitsForTheNextWhichAsksForTheLargestWaiting) {
  enum Role { kFollows, kLeadsNext, kFollowsNext, kLeadsZero, kFollowsZero };
  struct Case {
    const char* name;
    Ask air;
    std::vector<Ask> asks;
    std::vector<Role> roles;
    Ask next_sent;  // what the next flight asks, when one gathered
  };
  const Case cases[] = {
      {"smaller and equal asks follow", 5, {1, 5, 3}, {kFollows, kFollows, kFollows}, kNone},
      {"larger asks wait for one next flight", 3, {20, 1, 1000, 4}, {kLeadsNext, kFollows, kFollowsNext, kFollowsNext}, 1000},
      {"none follows a flight of 10 or more", 10, {kNone, 11, kNone}, {kFollows, kLeadsNext, kFollows}, 11},
      {"none waits beside a smaller ask and counts as 10", 3, {kNone, 4}, {kLeadsNext, kFollowsNext}, 10},
      {"only none waiting asks none", 3, {kNone, kNone}, {kLeadsNext, kFollowsNext}, kNone},
      {"a flight asking none covers only none", kNone, {kNone, 1, 2}, {kFollows, kLeadsNext, kFollowsNext}, 2},
      {"0 keeps apart", 1000, {0, 0, 1}, {kLeadsZero, kFollowsZero, kFollows}, kNone},
      {"0 waiting for no flight of 0 leads one", kNone, {0, 50}, {kLeadsZero, kLeadsNext}, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Coalescer co;
    auto air = co.join(key_of("q"), c.air);
    ASSERT_TRUE(air.leader && !air.after);
    std::vector<Coalescer::Joined> joined;
    for (std::size_t i = 0; i < c.asks.size(); ++i) {
      joined.push_back(co.join(key_of("q"), c.asks[i]));
      const auto& j = joined.back();
      switch (c.roles[i]) {
        case kFollows:
        case kFollowsNext:
        case kFollowsZero:
          EXPECT_TRUE(j.follower && !j.leader && !j.after) << i;
          break;
        case kLeadsNext:
          EXPECT_TRUE(j.leader && j.after && !j.follower) << i;
          break;
        case kLeadsZero:
          EXPECT_TRUE(j.leader && !j.after && !j.follower) << i;
          break;
      }
    }
    const bool zero = std::find(c.roles.begin(), c.roles.end(), kLeadsZero) != c.roles.end();
    EXPECT_EQ(co.open_flights(), zero ? 2u : 1u);
    // Who received what: the first flight's outcome, the next one's, the zero flight's.
    std::vector<std::shared_ptr<std::optional<std::optional<FlightOutcome>>>> got(c.asks.size());
    for (std::size_t i = 0; i < c.asks.size(); ++i) {
      if (joined[i].follower) got[i] = start(io, Coalescer::wait(std::move(*joined[i].follower)));
      if (joined[i].after) got[i] = start(io, Coalescer::wait(std::move(*joined[i].after)));
    }
    auto first = std::make_shared<const QueryResponse>();
    air.leader->complete(FlightOutcome::success(first, c.air));
    settle(io);
    for (std::size_t i = 0; i < c.asks.size(); ++i) {
      const bool of_first = c.roles[i] == kFollows || c.roles[i] == kLeadsNext;
      if (c.roles[i] == kLeadsZero) continue;
      ASSERT_EQ(*got[i] && **got[i] && (***got[i]).response() == first, of_first) << i;
    }
    const auto lead = std::find(c.roles.begin(), c.roles.end(), kLeadsNext);
    if (lead != c.roles.end()) {
      auto& next = joined[static_cast<std::size_t>(lead - c.roles.begin())];
      // The next flight took off as the first ended: it is the one in the air now.
      EXPECT_EQ(co.open_flights(), zero ? 2u : 1u);
      EXPECT_EQ(co.takeoff(*next.leader, 999), c.next_sent);
      auto second = std::make_shared<const QueryResponse>();
      next.leader->complete(FlightOutcome::success(second, c.next_sent));
      settle(io);
      for (std::size_t i = 0; i < c.asks.size(); ++i)
        if (c.roles[i] == kFollowsNext) {
          EXPECT_TRUE(*got[i] && **got[i] && (***got[i]).response() == second) << i;
        }
    }
    for (std::size_t i = 0; i < c.asks.size(); ++i) {
      if (c.roles[i] != kLeadsZero) continue;
      auto zero_answer = std::make_shared<const QueryResponse>();
      joined[i].leader->complete(FlightOutcome::success(zero_answer, 0));
      settle(io);
      for (std::size_t j = 0; j < c.asks.size(); ++j)
        if (c.roles[j] == kFollowsZero) {
          EXPECT_TRUE(*got[j] && **got[j] && (***got[j]).response() == zero_answer) << j;
        }
    }
    EXPECT_EQ(co.open_flights(), 0u);
  }
}

// A road that joins while the next flight is in the air is covered by what that flight asks, or
// waits for the one after it; a flight asks what it asked at takeoff, whoever joined since.
TEST(Coalescer, ANextFlightAsksWhatItsRoadsAskedByTakeoffAndLaterRoadsWaitForTheOneAfter) {
  Coalescer co;
  auto first = co.join(key_of("q"), 1);
  auto next = co.join(key_of("q"), 5);
  ASSERT_TRUE(next.after);
  EXPECT_EQ(co.takeoff(*next.leader, 5), 5u);
  first.leader->complete(FlightOutcome::failure("x"));
  auto covered = co.join(key_of("q"), 4);
  EXPECT_TRUE(covered.follower);
  auto after = co.join(key_of("q"), 6);
  ASSERT_TRUE(after.leader && after.after);
  EXPECT_EQ(co.takeoff(*next.leader, 5), 5u);  // fixed when it took off
  EXPECT_EQ(co.takeoff(*after.leader, 6), 6u);
  next.leader->complete(FlightOutcome::failure("y"));
  EXPECT_EQ(co.open_flights(), 1u);
  after.leader->complete(FlightOutcome::failure("z"));
  EXPECT_EQ(co.open_flights(), 0u);
}

// A leader of the next flight dropped before it took off ends that flight alone: its followers
// see the end, and the flight in the air, and the ones after it, go on.
TEST(Coalescer, ANextFlightDroppedBeforeTakeoffEndsAloneAndItsFollowersNeverHang) {
  asio::io_context io;
  Coalescer co;
  auto first = co.join(key_of("q"), 1);
  auto first_follower = co.join(key_of("q"), 1);
  std::shared_ptr<std::optional<std::optional<FlightOutcome>>> waiting, on_first;
  {
    auto next = co.join(key_of("q"), 50);
    ASSERT_TRUE(next.after);
    auto follower = co.join(key_of("q"), 20);
    ASSERT_TRUE(follower.follower);
    waiting = start(io, Coalescer::wait(std::move(*follower.follower)));
    on_first = start(io, Coalescer::wait(std::move(*first_follower.follower)));
    settle(io);
    EXPECT_FALSE(*waiting);
  }  // the next flight's leader goes before the first flight has ended
  settle(io);
  ASSERT_TRUE(*waiting);
  EXPECT_FALSE(**waiting);  // ended without an outcome
  EXPECT_EQ(co.open_flights(), 1u);
  // Another next flight gathers behind the first, which ends as usual.
  auto again = co.join(key_of("q"), 30);
  ASSERT_TRUE(again.leader && again.after);
  first.leader->complete(FlightOutcome::failure("x"));
  settle(io);
  ASSERT_TRUE(*on_first && **on_first);
  EXPECT_EQ(co.takeoff(*again.leader, 30), 30u);
  again.leader.reset();
  EXPECT_EQ(co.open_flights(), 0u);
}

// A leader's flight also ends from its destructor, which must not throw: with every allocation
// failing, dropping a flight that has a next one waiting hands that one the air, allocating
// nothing, and its leader then finds the flight before ended.
TEST(Coalescer, AFlightEndedWhileAllocationsFailStillHandsTheNextOneTheAir) {
  asio::io_context io;
  Coalescer co;
  auto first = co.join(key_of("q"), 1);
  auto next = co.join(key_of("q"), 50);
  ASSERT_TRUE(next.after);
  testing::fail_allocations_from(0);
  first.leader.reset();  // ended without an outcome
  testing::allow_allocations();
  auto waiting = start(io, Coalescer::wait(std::move(*next.after)));
  settle(io);
  ASSERT_TRUE(*waiting);
  EXPECT_FALSE(**waiting);
  EXPECT_EQ(co.open_flights(), 1u);
  EXPECT_EQ(co.takeoff(*next.leader, 50), 50u);
  next.leader.reset();
  EXPECT_EQ(co.open_flights(), 0u);
}

}  // namespace
}  // namespace quorvane::proxy
