/*
 * Implements a shared cancel flag with a list of parked waits and weakly held child states, all
 * guarded by one mutex. cancel sets the flag once under the lock, then wakes the waits and cancels
 * each child still alive, outside the lock. Children are held by weak_ptr, so a parent never keeps
 * a child alive. cancelled() parks a Waiter unless the flag is already set, and its cancel hook
 * takes the Waiter out again before completing it with operation_aborted.
 */
#include "common/runtime/cancellation_token.h"

#include <algorithm>

namespace quorvane::rt {

struct CancellationToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex m;
  std::vector<std::shared_ptr<detail::Waiter>> waiters;
  std::vector<std::weak_ptr<State>> children;

  static void cancel(const std::shared_ptr<State>& s) {
    std::vector<std::shared_ptr<detail::Waiter>> waiters;
    std::vector<std::weak_ptr<State>> children;
    {
      std::lock_guard lock(s->m);
      // The exchange under the lock makes cancel run once: a second call, or the cascade reaching
      // an already cancelled child, returns here without waking anyone twice.
      if (s->cancelled.exchange(true)) return;
      waiters.swap(s->waiters);
      children.swap(s->children);
    }
    // Waking happens outside the lock, so no wake-up or child cancel runs while this mutex is
    // held.
    for (auto& w : waiters) w->complete();
    for (auto& c : children) {
      if (auto child = c.lock()) cancel(child);
    }
  }
};

CancellationToken::CancellationToken() : s_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { State::cancel(s_); }

bool CancellationToken::is_cancelled() const { return s_->cancelled.load(std::memory_order_acquire); }

std::size_t CancellationToken::waiters() const {
  std::lock_guard lock(s_->m);
  return s_->waiters.size();
}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lock(s_->m);
    // Checked under the mutex cancel takes, so a child is either listed before cancel swaps the
    // list out, or sees the flag and starts cancelled.
    if (!s_->cancelled.load()) {
      // Forget children that are gone so a long-lived parent does not grow without bound.
      std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      s_->children.push_back(child);
      return CancellationToken(std::move(child));
    }
  }
  child->cancelled.store(true);
  return CancellationToken(std::move(child));
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  auto s = s_;
  auto w = std::make_shared<detail::Waiter>();
  {
    std::lock_guard lock(s->m);
    if (s->cancelled.load()) co_return;
    s->waiters.push_back(w);
  }
  // Named, not a temporary: GCC 12 destroys temporaries of a co_await
  // expression twice when they are passed to a coroutine.
  auto on_cancel = [s, w] {
    {
      std::lock_guard lock(s->m);
      auto it = std::find(s->waiters.begin(), s->waiters.end(), w);
      // Not found means cancel already swapped this waiter out and completed it, so it must not be
      // completed again.
      if (it == s->waiters.end()) return;
      s->waiters.erase(it);
    }
    w->complete(boost::asio::error::operation_aborted);
  };
  co_await detail::park(w, std::move(on_cancel));
}

}  // namespace quorvane::rt
