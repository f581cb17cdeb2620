#pragma once
// Interval: ticks every `period` on the steady clock. The first tick is immediate; a tick
// that comes late is not made up for (the next one is a full period after it).
#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "common/runtime/sleep.h"

namespace quorvane::rt {

class Interval {
 public:
  explicit Interval(std::chrono::steady_clock::duration period)
      : period_(period > period.zero() ? period : std::chrono::milliseconds(1)),
        next_(std::chrono::steady_clock::now()) {}

  // True at the tick, false when the wait was cancelled.
  boost::asio::awaitable<bool> tick() {
    if (!co_await sleep_until(next_)) co_return false;
    const auto now = std::chrono::steady_clock::now();
    next_ += period_;
    if (next_ < now) next_ = now + period_;  // missed ticks are skipped, not burst
    co_return true;
  }

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace quorvane::rt
