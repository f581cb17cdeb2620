/*
 * Tests CircuitBreaker. The fixture's settings are a failure threshold, a success threshold, a 30
 * s open duration and a 60 s failure window. Failures close together within the window open the
 * breaker. A success, or a gap of at least the window, restarts the count. Calling refresh_state
 * after the open duration moves an open breaker to half-open. In half-open, enough successes close
 * it and one failure reopens it, which increments times_opened. A threaded race checks that an
 * open breaker can always time its way back to half-open.
 */
#include "proxy/circuit_breaker.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace quorvane::proxy {
namespace {

using namespace std::chrono_literals;

struct BreakerFixture : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Defaults are 25 failures to open and 2 successes to close, on the fixture's manual clock.
  CircuitBreaker make(std::uint32_t failures = 25, std::uint32_t successes = 2) {
    return CircuitBreaker({failures, successes, 30s, 60s}, clock);
  }
};

// The 25th failure opens the breaker. Reports made while it is open neither move its state nor
// count as another opening.
TEST_F(BreakerFixture, OpensAtThresholdWithinWindow) {
  auto b = make();
  for (int i = 0; i < 24; ++i) b.record_failure();
  EXPECT_EQ(b.state(), CircuitState::Closed);
  EXPECT_EQ(b.failure_count(), 24u);
  b.record_failure();
  EXPECT_EQ(b.state(), CircuitState::Open);
  EXPECT_EQ(b.times_opened(), 1u);
  // Reports while open change nothing.
  b.record_failure();
  b.record_success();
  EXPECT_EQ(b.state(), CircuitState::Open);
  EXPECT_EQ(b.times_opened(), 1u);
}

TEST_F(BreakerFixture, SuccessResetsCountAndWindowRestartsCount) {
  auto b = make(3);
  b.record_failure();
  b.record_failure();
  b.record_success();
  EXPECT_EQ(b.failure_count(), 0u);
  // Failures spaced further apart than the window never accumulate.
  for (int i = 0; i < 10; ++i) {
    b.record_failure();
    EXPECT_EQ(b.failure_count(), 1u);
    clock->advance(61s);
  }
  EXPECT_EQ(b.state(), CircuitState::Closed);
}

// A gap of 59.999 s is still inside the 60 s window, so the second failure reaches the threshold
// of 2. A gap of exactly 60 s restarts the count at 1.
TEST_F(BreakerFixture, FailureWindowHasPassedAtExactlyItsLength) {
  struct Case {
    std::chrono::milliseconds gap;
    CircuitState want;
    std::uint32_t want_count;
  };
  const Case cases[] = {{59'999ms, CircuitState::Open, 2}, {60'000ms, CircuitState::Closed, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap.count());
    auto b = make(2);
    b.record_failure();
    clock->advance(c.gap);
    b.record_failure();
    EXPECT_EQ(b.state(), c.want);
    EXPECT_EQ(b.failure_count(), c.want_count);
  }
}

// With a threshold of 1, one failure opens the breaker. State changes only when refresh_state is
// called: at 29 s the breaker stays open, and at 30 s it becomes half-open. The three cases then
// decide between closing, staying half-open and reopening.
TEST_F(BreakerFixture, HalfOpenAfterOpenDurationThenClosesOrReopens) {
  struct Case {
    const char* name;
    int successes;
    bool fail_after;
    CircuitState want;
    std::uint64_t want_opened;
  };
  const Case cases[] = {
      {"two successes close", 2, false, CircuitState::Closed, 1},
      {"one success stays half open", 1, false, CircuitState::HalfOpen, 1},
      {"failure reopens", 1, true, CircuitState::Open, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = make(1);
    b.record_failure();
    ASSERT_EQ(b.state(), CircuitState::Open);
    clock->advance(29s);
    b.refresh_state();
    EXPECT_EQ(b.state(), CircuitState::Open);
    clock->advance(1s);
    b.refresh_state();
    ASSERT_EQ(b.state(), CircuitState::HalfOpen);
    for (int i = 0; i < c.successes; ++i) b.record_success();
    if (c.fail_after) b.record_failure();
    EXPECT_EQ(b.state(), c.want);
    EXPECT_EQ(b.times_opened(), c.want_opened);
  }
}

// The reopen at 30 s restarts the open timer, so the breaker becomes half-open at 60 s, not 30 s.
// After it closes, a threshold-1 failure opens it again, and an immediate refresh leaves it open
// because no time has passed.
TEST_F(BreakerFixture, ReopenedBreakerWaitsAFullOpenDurationAgain) {
  auto b = make(1, 1);
  b.record_failure();
  clock->advance(30s);
  b.refresh_state();
  b.record_failure();  // reopen at t = 30 s
  clock->advance(29s);
  b.refresh_state();
  EXPECT_EQ(b.state(), CircuitState::Open);
  clock->advance(1s);
  b.refresh_state();
  EXPECT_EQ(b.state(), CircuitState::HalfOpen);
  b.record_success();
  EXPECT_EQ(b.state(), CircuitState::Closed);
  // After closing, a fresh opening is timed from its own moment.
  b.record_failure();
  b.refresh_state();
  EXPECT_EQ(b.state(), CircuitState::Open);
}

TEST_F(BreakerFixture, StateWords) {
  EXPECT_EQ(circuit_state_word(CircuitState::Closed), "closed");
  EXPECT_EQ(circuit_state_word(CircuitState::Open), "open");
  EXPECT_EQ(circuit_state_word(CircuitState::HalfOpen), "half_open");
}


// Successes closing a half-open breaker race failures reopening it. Whatever interleaving
// wins, an open breaker must still know when it opened, or it would stay open for good.
TEST(BreakerRace, ConcurrentCloseAndReopenNeverStrandsTheBreakerOpen) {
  // Four threads alternate successes and failures on a half-open breaker. If it ends up open,
  // another 30 s must bring it back to half-open, which shows that its opening moment was
  // recorded.
  for (int round = 0; round < 200; ++round) {
    auto clock = std::make_shared<ManualClock>();
    CircuitBreaker b({1, 1, std::chrono::seconds(30), std::chrono::seconds(60)}, clock);
    b.record_failure();
    clock->advance(std::chrono::seconds(30));
    b.refresh_state();
    ASSERT_EQ(b.state(), CircuitState::HalfOpen);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&b, t] {
        for (int i = 0; i < 50; ++i) {
          if ((i + t) % 2 == 0) {
            b.record_success();
          } else {
            b.record_failure();
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    if (b.state() == CircuitState::Open) {
      clock->advance(std::chrono::seconds(30));
      b.refresh_state();
      EXPECT_EQ(b.state(), CircuitState::HalfOpen) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace quorvane::proxy
