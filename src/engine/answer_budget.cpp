/*
 * A take within the connection's reserve always succeeds, even past total_, so used_ can exceed
 * it. Beyond the reserve, a compare-exchange loop retries against the latest used value.
 */
#include "engine/answer_budget.h"

namespace quorvane::engine {

bool AnswerBudget::take(std::size_t bytes, std::size_t held, bool alone_passes) {
  if (held + bytes <= reserve_) {
    used_.fetch_add(bytes, std::memory_order_relaxed);
    return true;
  }
  auto used = used_.load(std::memory_order_relaxed);
  while ((alone_passes && used == 0) || used + bytes <= total_) {
    if (used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace quorvane::engine
