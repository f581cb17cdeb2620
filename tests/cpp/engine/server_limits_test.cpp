// The server's bookkeeping of what clients hold: unsent answer bytes and connection places per
// address.
#include <gtest/gtest.h>

#include "engine/address_shares.h"
#include "engine/answer_budget.h"

namespace quorvane::engine {
namespace {

TEST(AnswerBudget, TotalReserveAndOversizedAnswers) {
  AnswerBudget budget(1000, 100);
  struct Step {
    std::size_t bytes, held;
    bool taken;
    std::size_t in_use;
  };
  const Step steps[] = {
      {2000, 0, true, 2000},   // larger than the total, but nobody holds anything
      {50, 0, true, 2050},     // within a connection's reserve, whatever the total
      {60, 50, false, 2050},   // the reserve is per connection: 110 > 100, and the total is taken
      {500, 0, false, 2050},   // beyond the total
  };
  for (const auto& s : steps) {
    EXPECT_EQ(budget.try_take(s.bytes, s.held), s.taken) << s.bytes << " with " << s.held;
    EXPECT_EQ(budget.in_use(), s.in_use) << s.bytes;
  }
  budget.give_back(2000);
  EXPECT_TRUE(budget.try_take(900, 0));
  EXPECT_FALSE(budget.try_take(101, 0));  // 50 + 900 + 101 > 1000
  // Past the connection's reserve: only the total decides.
  EXPECT_FALSE(budget.try_take(51, 100));  // 950 + 51 > 1000
  EXPECT_TRUE(budget.try_take(50, 100));   // exactly the total
  EXPECT_EQ(budget.in_use(), 1000u);
  EXPECT_FALSE(budget.try_take(1, 100));
}

TEST(AnswerBudget, ABodyGrownInStepsNeverPassesTheTotal) {
  AnswerBudget budget(1000, 100);
  EXPECT_FALSE(budget.try_grow(2000, 0)) << "larger than the total with nothing held";
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_TRUE(budget.try_grow(100, 0));  // the reserve
  EXPECT_TRUE(budget.try_grow(900, 100));
  EXPECT_FALSE(budget.try_grow(1, 1000));
  EXPECT_EQ(budget.in_use(), 1000u);
  EXPECT_EQ(budget.room(), 100u) << "the reserve stays each holder's";
  budget.give_back(1000);
  EXPECT_EQ(budget.room(), 1000u);
}

TEST(AddressShares, EachAddressHasItsShare) {
  namespace ip = boost::asio::ip;
  AddressShares shares(2);
  const auto a = ip::make_address("127.0.0.2"), b = ip::make_address("127.0.0.3");
  EXPECT_TRUE(shares.try_open(a));
  EXPECT_TRUE(shares.try_open(ip::make_address("::ffff:127.0.0.2")));  // the same client over IPv6
  EXPECT_FALSE(shares.try_open(a));
  EXPECT_TRUE(shares.try_open(b));
  shares.close(a);
  EXPECT_TRUE(shares.try_open(a));
  // IPv6 clients count by /64: the host part is the client's own to vary.
  EXPECT_TRUE(shares.try_open(ip::make_address("2001:db8:1:2::1")));
  EXPECT_TRUE(shares.try_open(ip::make_address("2001:db8:1:2:ffff::9")));
  EXPECT_FALSE(shares.try_open(ip::make_address("2001:db8:1:2:abcd::7")));
  EXPECT_TRUE(shares.try_open(ip::make_address("2001:db8:1:3::1")));
  shares.close(ip::make_address("2001:db8:1:2::5"));
  EXPECT_TRUE(shares.try_open(ip::make_address("2001:db8:1:2::6")));
}

}  // namespace
}  // namespace quorvane::engine
