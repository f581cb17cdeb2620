// The server's bookkeeping of what clients hold: unsent answer bytes and connection places per
// address, and the pace at which a connection must pass on what it holds.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "engine/address_shares.h"
#include "engine/answer_budget.h"
#include "engine/send_progress.h"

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

TEST(AddressShares, ShortAnswersCountInTheShareAndPassItByOneReserveAtMost) {
  // A share of 1000 bytes and a reserve of 100: every answer counts, short ones included; past
  // the share only the address's short answers pass, while together they stay within 100.
  const auto a = boost::asio::ip::make_address("127.0.0.2");
  struct Step {
    int take;  // bytes to hold, or minus what to let go
    bool taken;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"short answers alone fill the share, and no more",
       {{100, true}, {100, true}, {100, true}, {100, true}, {100, true}, {100, true}, {100, true}, {100, true},
        {100, true}, {100, true}, {1, false}, {100, false}, {-100, 0}, {100, true}, {1, false}}},
      {"short answers within the share count in the reserve too",
       {{900, true}, {60, true}, {40, true}, {1, false}, {-40, 0}, {40, true}, {101, false}}},
      {"one answer larger than the share, then short ones within the reserve",
       {{5000, true}, {1, true}, {99, true}, {1, false}, {200, false}, {-99, 0}, {-1, 0}, {100, true}}},
      {"a large answer fills the share, short ones pass it by the reserve",
       {{1000, true}, {100, true}, {1, false}, {-100, 0}, {50, true}, {50, true}, {1, false}, {101, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddressShares shares(4, 1000, 100);
    std::size_t held = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      if (s.take < 0) {
        shares.let_go(a, static_cast<std::size_t>(-s.take));
        held -= static_cast<std::size_t>(-s.take);
        continue;
      }
      const auto got = shares.try_hold(a, static_cast<std::size_t>(s.take));
      EXPECT_EQ(got.has_value(), s.taken) << "step " << i << ": " << s.take << " while holding " << held;
      if (got) {
        EXPECT_EQ(*got, static_cast<std::size_t>(s.take));
        held += *got;
      }
    }
    // What one address held is its own: another still has its whole share.
    EXPECT_TRUE(shares.try_hold(boost::asio::ip::make_address("127.0.0.3"), 1000).has_value());
  }
}

TEST(DrainFloor, AHoldMustPassTheFloorsWorthInEveryWindowAfterItsFirst) {
  // 1000 bytes a second over 1 s windows.
  using namespace std::chrono_literals;
  using Clock = DrainFloor::Clock;
  const auto t0 = Clock::time_point{} + 100s;
  struct Note {
    std::chrono::milliseconds at;
    std::uint64_t passed;
    bool behind;
  };
  struct Case {
    const char* name;
    std::vector<Note> notes;
  };
  const Case cases[] = {
      {"nothing passes: let go once the first window is over, not before",
       {{0ms, 0, false}, {500ms, 0, false}, {999ms, 0, false}, {1000ms, 0, true}}},
      {"a burst at the start carries no later window",
       {{0ms, 0, false}, {100ms, 50000, false}, {1000ms, 50000, false}, {1099ms, 50000, false}, {1200ms, 50000, true}}},
      {"steadily above the floor, over many windows",
       {{0ms, 0, false},      {250ms, 400, false},   {500ms, 800, false},   {750ms, 1200, false},
        {1000ms, 1600, false}, {1250ms, 2000, false}, {1500ms, 2400, false}, {1750ms, 2800, false},
        {2000ms, 3200, false}, {3000ms, 4800, false}, {4000ms, 6400, false}}},
      {"steadily below the floor",
       {{0ms, 0, false}, {250ms, 200, false}, {500ms, 400, false}, {1000ms, 800, true}}},
      {"exactly the floor's worth in the window passes",
       {{0ms, 0, false}, {1000ms, 1000, false}, {2000ms, 2000, false}, {2100ms, 2000, false}}},
      {"a pause longer than a window after steady reading",
       {{0ms, 0, false}, {500ms, 1000, false}, {1000ms, 2000, false}, {1400ms, 2000, false}, {1999ms, 2000, false}, {2000ms, 2000, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrainFloor floor(1000, 1s);
    EXPECT_FALSE(floor.behind(t0 + 10s, 0)) << "judged while holding nothing";
    EXPECT_EQ(floor.due(t0, 0), Clock::time_point::max());
    floor.begin(t0, c.notes.front().passed);
    for (const auto& n : c.notes) {
      const auto now = t0 + n.at;
      floor.note(now, n.passed);
      EXPECT_EQ(floor.behind(now, n.passed), n.behind) << "at " << n.at.count() << " ms, " << n.passed;
      // What due() names agrees with behind(): from then on, with nothing more passed, the hold
      // is behind, and not a moment before.
      const auto due = floor.due(now, n.passed);
      ASSERT_NE(due, Clock::time_point::max());
      EXPECT_EQ(floor.behind(std::max(now, due), n.passed), true) << "due at " << n.at.count() << " ms";
      if (due > now) {
        EXPECT_FALSE(floor.behind(due - 1ms, n.passed)) << "behind before its due time, at " << n.at.count();
      }
    }
    floor.end();
    EXPECT_FALSE(floor.behind(t0 + 100s, 0)) << "judged after its hold ended";
  }
}

TEST(DrainFloor, AZeroFloorOrWindowLetsEveryClientGoAtItsOwnPace) {
  using namespace std::chrono_literals;
  const auto t0 = DrainFloor::Clock::time_point{} + 100s;
  for (const auto& floor : {DrainFloor(0, 1s), DrainFloor(1000, 0s)}) {
    auto f = floor;
    f.begin(t0, 0);
    f.note(t0 + 10s, 0);
    EXPECT_FALSE(f.behind(t0 + 10s, 0));
    EXPECT_EQ(f.due(t0 + 10s, 0), DrainFloor::Clock::time_point::max());
  }
}

}  // namespace
}  // namespace quorvane::engine
