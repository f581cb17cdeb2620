#include "proxy/coalescer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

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
  co.complete(key_of("q"), FlightOutcome::failure("no followers: dropped"));
  EXPECT_EQ(co.open_flights(), 0u);
  co.complete(key_of("q"), FlightOutcome::failure("no flight: ignored"));
}

}  // namespace
}  // namespace quorvane::proxy
