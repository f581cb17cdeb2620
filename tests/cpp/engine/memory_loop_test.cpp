#include "engine/memory_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "common/runtime/runtime.h"
#include "engine/memory.h"

using namespace quorvane;
using engine::MemoryPressure;

namespace {

TEST(MemoryPressure, FirstMeasureAppliesThenOnlyMovesBeyondFivePercent) {
  MemoryPressure p(1.0);
  const std::uint64_t base = 1ull << 30;
  struct Step {
    std::uint64_t available;
    std::optional<std::uint64_t> want;
  };
  const Step steps[] = {
      {base, base},                                         // L starts at 0
      {base + base * 4 / 100, std::nullopt},                // +4 %
      {base - base * 4 / 100, std::nullopt},                // -4 %
      {base + base * 6 / 100, base + base * 6 / 100},       // +6 % applies
      {1, engine::kBudgetFloor},                            // collapses to the floor
      {engine::kBudgetFloor / 2, std::nullopt},             // still the floor: equal
  };
  for (const Step& s : steps) EXPECT_EQ(p.next_budget(s.available), s.want) << s.available;
}

TEST(MemoryPressure, ZeroFractionKeepsTheFloor) {
  MemoryPressure p(0.0);
  EXPECT_EQ(p.next_budget(1ull << 40), engine::kBudgetFloor);
  EXPECT_EQ(p.next_budget(1ull << 41), std::nullopt);
}

TEST(MemoryPressureLoop, CancelWhileWaitingEndsWithoutAChange) {
  auto runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1});
  ASSERT_TRUE(runtime.ok());
  std::atomic<int> probes{0}, shrinks{0};
  rt::CancellationToken token;
  engine::MemoryLoopParts parts{[&] { return ++probes, std::uint64_t{1} << 30; }, [&](std::uint64_t) { ++shrinks; },
                                std::chrono::hours(1)};
  token.cancel();
  (*runtime)->block_on(engine::memory_pressure_loop(parts, token, 0.5));
  rt::CancellationToken later;
  auto cancel_soon = [](rt::CancellationToken t) -> boost::asio::awaitable<void> {
    t.cancel();
    co_return;
  };
  (*runtime)->spawn(cancel_soon(later));
  (*runtime)->block_on(engine::memory_pressure_loop(parts, later, 0.5));
  EXPECT_EQ(probes.load(), 0);
  EXPECT_EQ(shrinks.load(), 0);
}

}  // namespace
