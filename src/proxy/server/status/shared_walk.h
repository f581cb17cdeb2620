#pragma once
// Routes whose answer is a walk over the whole cache share one walk among the requests that
// wait for it. A request never takes the answer of a walk already running (it began before the
// request asked): it waits for the next walk, which begins when the running one ends and answers
// every request that arrived meanwhile. So each route runs at most one walk, with the requests
// for the next one gathering behind it, however many clients ask at once.
//
// The walk runs on the runtime's blocking pool and its waiters park without holding a thread.
// The body it builds is counted against the server's budget for unsent answers as it grows; a
// body that would pass the budget is abandoned and every request sharing it is refused. The
// finished body is shared by its requests, never copied for each, and its bytes go back to the
// budget when the last of them lets it go.
#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "common/runtime/oneshot.h"
#include "proxy/server/app_state.h"
#include "proxy/server/status/answer.h"

namespace quorvane::server::status {

// Counts a body being built against the budget; the walk asks it to grow to the body's size as
// the body grows and stops when it cannot. Without a budget it covers anything.
class BodyCharge {
 public:
  explicit BodyCharge(BodyBudget* budget) : budget_(budget) {}
  ~BodyCharge() {
    if (budget_ && held_ > 0) budget_->give_back(held_);
  }
  BodyCharge(const BodyCharge&) = delete;
  BodyCharge& operator=(const BodyCharge&) = delete;

  // Holds `size` bytes of the budget in all for the body (never less than it holds already);
  // false when the budget cannot take a body of that size.
  bool grow_to(std::size_t size) {
    if (!budget_ || size <= held_) return true;
    // Taken in steps, so that a long body costs a few takes rather than one per piece; near
    // the end of the budget, just what is missing.
    for (const auto step : {std::max({size - held_, held_ / 4, kStep}), size - held_}) {
      if (budget_->try_grow(step, held_)) {
        held_ += step;
        return true;
      }
    }
    return false;
  }
  // About the largest body the budget could cover now.
  std::size_t room() const { return budget_ ? held_ + budget_->room() : std::numeric_limits<std::size_t>::max(); }
  // Keeps exactly `size` bytes (covered before) and hands them over: the caller gives them back.
  std::size_t settle(std::size_t size) {
    if (!budget_) return 0;
    if (held_ > size) budget_->give_back(held_ - size);
    held_ = 0;
    return size;
  }

 private:
  static constexpr std::size_t kStep = 64u << 10;
  BodyBudget* budget_;
  std::size_t held_ = 0;
};

// What one walk made for the requests that share it: their answer, and what it found damaged.
struct WalkAnswer {
  Answer answer;
  std::uint64_t integrity_failures = 0;  // added to the counter once for each request answered
};

// Builds one walk's answer. It calls charge.grow_to() with the body's size as the body grows and
// gives up with an over_budget answer when that fails; the body is covered once more at the end.
using WalkFn = WalkAnswer (*)(const AppState& state, BodyCharge& charge);

// The answer that tells a request its answer would pass the server's budget.
Answer over_budget_answer();

class SharedWalk : public std::enable_shared_from_this<SharedWalk> {
 public:
  explicit SharedWalk(WalkFn fn);

  // The answer of a walk begun after this call, with its integrity failures added to the
  // state's counter for this request. A router serves one state: a walk reads the state and
  // budget of the request that set the walks going.
  boost::asio::awaitable<Answer> answer(const AppState& state, std::shared_ptr<BodyBudget> budget);

  // Walks begun so far.
  std::uint64_t walks() const { return walks_.load(std::memory_order_relaxed); }
  // Requests waiting for a walk that has not begun; one whose wait has ended (its client gone)
  // no longer counts, though the walk drops it only when it begins.
  std::size_t waiting() const;

 private:
  using Result = std::shared_ptr<const WalkAnswer>;
  class Runner;

  // Walks for the waiting requests until none is left. Nothing it meets stops it: a walk that
  // fails answers its requests with a 500, and the route walks on for the next ones.
  void run(const AppState& state, const std::shared_ptr<BodyBudget>& budget) noexcept;
  Result walk_once(const AppState& state, const std::shared_ptr<BodyBudget>& budget) noexcept;
  // Hands `result` to every request of the batch; one that cannot be woken does not keep the
  // others from their answer.
  static void deliver(std::vector<rt::OneShotSender<Result>>& batch, Result result) noexcept;
  // Lets the waiting requests go unanswered (they are refused) and lets the next request start.
  void abandon();

  const WalkFn fn_;
  // The answer of a walk that could not even keep the reason it failed: made with the route,
  // so that handing it out takes no memory.
  const Result failed_;
  mutable std::mutex m_;
  bool running_ = false;                            // a runner is queued or walking
  std::vector<rt::OneShotSender<Result>> waiting_;  // for the next walk
  std::atomic<std::uint64_t> walks_{0};
};

}  // namespace quorvane::server::status
