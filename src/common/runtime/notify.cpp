/*
 * Wakes coroutines through one permit flag and a first-in-first-out queue of parked Waiters under
 * one mutex. notify_one completes the front waiter, or sets the permit when none waits.
 * notify_waiters empties the queue. notified() uses up the permit or parks, and its cancel hook
 * removes its Waiter before aborting it.
 */
#include "common/runtime/notify.h"

#include <algorithm>

namespace quorvane::rt {

struct Notify::State {
  std::mutex m;
  bool permit = false;
  std::deque<std::shared_ptr<detail::Waiter>> waiters;
};

Notify::Notify() : s_(std::make_shared<State>()) {}

void Notify::notify_one() const {
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard lock(s_->m);
    // The permit is a bool, so several notify_one calls with nobody waiting store only one pass.
    if (s_->waiters.empty()) {
      s_->permit = true;
      return;
    }
    w = std::move(s_->waiters.front());
    s_->waiters.pop_front();
  }
  w->complete();
}

void Notify::notify_waiters() const {
  std::deque<std::shared_ptr<detail::Waiter>> all;
  {
    std::lock_guard lock(s_->m);
    all.swap(s_->waiters);
  }
  for (auto& w : all) w->complete();
}

std::size_t Notify::waiters() const {
  std::lock_guard lock(s_->m);
  return s_->waiters.size();
}

boost::asio::awaitable<bool> Notify::notified() const {
  auto s = s_;
  auto w = std::make_shared<detail::Waiter>();
  {
    std::lock_guard lock(s->m);
    if (s->permit) {
      s->permit = false;
      co_return true;
    }
    s->waiters.push_back(w);
  }
  // Named, not a temporary: GCC 12 destroys temporaries of a co_await expression twice
  // when they are passed to a coroutine.
  auto on_cancel = [s, w] {
    {
      std::lock_guard lock(s->m);
      auto it = std::find(s->waiters.begin(), s->waiters.end(), w);
      // A notifier already popped this waiter and completes it, so a wake-up that races a cancel
      // still counts as notified.
      if (it == s->waiters.end()) return;
      s->waiters.erase(it);
    }
    w->complete(boost::asio::error::operation_aborted);
  };
  auto ec = co_await detail::park(w, std::move(on_cancel));
  co_return !ec;
}

}  // namespace quorvane::rt
