/*
 * Supplies the process's real Clock: steady time from steady_clock, and wall time as Unix
 * milliseconds from system_clock.
 */
#include "common/clock.h"

namespace quorvane {
namespace {
class SystemClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  std::int64_t unix_millis() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};
}  // namespace

std::shared_ptr<const Clock> system_clock() {
  // Made once, on the first call, and shared, so every caller gets the same instance.
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace quorvane
