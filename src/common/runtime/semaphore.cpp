#include "common/runtime/semaphore.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace quorvane::rt {

struct Semaphore::State {
  struct Entry {
    std::shared_ptr<detail::Waiter> waiter;
    std::size_t need;
    bool* granted;  // lives in the waiting coroutine's frame until it resumes
  };
  mutable std::mutex m;
  std::size_t available;
  bool closed = false;
  std::deque<Entry> queue;

  // Hands free permits to the head of the line; the caller completes the returned waiters
  // after letting go of the lock.
  void grant_locked(std::vector<std::shared_ptr<detail::Waiter>>& wake) {
    while (!queue.empty() && queue.front().need <= available) {
      auto e = std::move(queue.front());
      queue.pop_front();
      available -= e.need;
      *e.granted = true;
      wake.push_back(std::move(e.waiter));
    }
  }

  void give_back(std::size_t n) {
    std::vector<std::shared_ptr<detail::Waiter>> wake;
    {
      std::lock_guard lock(m);
      available = std::min(kMaxPermits, available + n);
      grant_locked(wake);
    }
    for (auto& w : wake) w->complete();
  }
};

Semaphore::Semaphore(std::size_t permits) : s_(std::make_shared<State>()) {
  s_->available = std::min(permits, kMaxPermits);
}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
    n_ = o.n_;
    o.n_ = 0;
  }
  return *this;
}

void Semaphore::Permit::release() {
  if (s_ && n_ > 0) static_cast<Semaphore::State*>(s_.get())->give_back(n_);
  s_.reset();
  n_ = 0;
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t n) const {
  std::lock_guard lock(s_->m);
  if (s_->closed || !s_->queue.empty() || s_->available < n) return std::nullopt;
  s_->available -= n;
  return Permit(s_, n);
}

boost::asio::awaitable<std::optional<Semaphore::Permit>> Semaphore::acquire(std::size_t n) const {
  auto s = s_;
  auto w = std::make_shared<detail::Waiter>();
  bool granted = false;
  {
    std::lock_guard lock(s->m);
    if (s->closed) co_return std::nullopt;
    if (s->queue.empty() && s->available >= n) {
      s->available -= n;
      co_return Permit(s, n);
    }
    s->queue.push_back({w, n, &granted});
  }
  // Named, not a temporary: GCC 12 destroys temporaries of a co_await
  // expression twice when they are passed to a coroutine.
  auto on_cancel = [s, w] {
    std::vector<std::shared_ptr<detail::Waiter>> wake;
    {
      std::lock_guard lock(s->m);
      auto it = std::find_if(s->queue.begin(), s->queue.end(), [&](const State::Entry& e) { return e.waiter == w; });
      if (it == s->queue.end()) return;
      s->queue.erase(it);
      // The head may have been the one holding the line up.
      s->grant_locked(wake);
    }
    w->complete(boost::asio::error::operation_aborted);
    for (auto& x : wake) x->complete();
  };
  try {
    co_await detail::park(w, std::move(on_cancel));
  } catch (...) {
    // The wait's frames could not be made: a grant that came before it left the line has nobody
    // to take it, and goes back rather than shrink the semaphore for good.
    bool was_granted;
    {
      std::lock_guard lock(s->m);
      was_granted = std::exchange(granted, false);
    }
    if (was_granted) s->give_back(n);
    throw;
  }
  {
    std::lock_guard lock(s->m);
    if (granted) co_return Permit(s, n);
  }
  co_return std::nullopt;
}

void Semaphore::add_permits(std::size_t n) const { s_->give_back(n); }

void Semaphore::close() const {
  std::deque<State::Entry> queue;
  {
    std::lock_guard lock(s_->m);
    s_->closed = true;
    queue.swap(s_->queue);
  }
  for (auto& e : queue) e.waiter->complete(boost::asio::error::operation_aborted);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(s_->m);
  return s_->available;
}

std::size_t Semaphore::waiters() const {
  std::lock_guard lock(s_->m);
  return s_->queue.size();
}

}  // namespace quorvane::rt
