#pragma once
// Time sources: a steady clock for ages and windows, a wall clock for Unix milliseconds.
// Components take a Clock so tests move time by hand instead of sleeping.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace quorvane {

using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() const = 0;
  virtual std::int64_t unix_millis() const = 0;
};

// The real clocks; one shared instance for the process.
std::shared_ptr<const Clock> system_clock();

// A clock for tests: starts at a fixed point and moves only when told.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t unix_millis = 1'700'000'000'000) : unix_ms_(unix_millis) {}
  SteadyTime now() const override { return SteadyTime(std::chrono::nanoseconds(steady_ns_.load())); }
  std::int64_t unix_millis() const override { return unix_ms_.load(); }
  void advance(std::chrono::nanoseconds d) {
    steady_ns_ += d.count();
    unix_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
  // Moves the wall clock alone, either way, as NTP or a resumed virtual machine does; the steady
  // clock never goes back.
  void step_wall(std::chrono::milliseconds d) { unix_ms_ += d.count(); }

 private:
  std::atomic<std::int64_t> steady_ns_{1'000'000'000'000};
  std::atomic<std::int64_t> unix_ms_;
};

}  // namespace quorvane
