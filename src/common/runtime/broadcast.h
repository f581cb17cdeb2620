#pragma once
// Broadcast<T>: every receiver sees every value sent after it subscribed, through a ring of
// `capacity` values. A receiver that falls further behind is told how many it missed; when
// the last sender handle is gone, receivers drain what is left and then see Closed.
#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/runtime/waiter.h"

namespace quorvane::rt {

template <class T>
struct BroadcastRecv {
  enum class Status : std::uint8_t { Value, Lagged, Closed, Cancelled };
  Status status = Status::Closed;
  std::optional<T> value;   // with Value
  std::uint64_t missed = 0;  // with Lagged: values skipped; the next recv gives the oldest kept
};

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}
  const std::size_t capacity;
  std::mutex m;
  std::deque<T> ring;         // values head_seq .. head_seq + ring.size() - 1
  std::uint64_t head_seq = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::vector<std::shared_ptr<Waiter>> waiters;

  std::uint64_t next_seq() const { return head_seq + ring.size(); }
  void wake_all() {
    std::vector<std::shared_ptr<Waiter>> w;
    {
      std::lock_guard lock(m);
      w.swap(waiters);
    }
    for (auto& x : w) x->complete();
  }
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  ~BroadcastReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    --s_->receivers;
  }

  // The next value, a lag report, Closed once drained, or Cancelled when the wait was.
  boost::asio::awaitable<BroadcastRecv<T>> recv() {
    using R = BroadcastRecv<T>;
    auto s = s_;
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lock(s->m);
        if (auto r = take_locked(); r) co_return std::move(*r);
        if (s->senders == 0) co_return R{R::Status::Closed, std::nullopt, 0};
        w = std::make_shared<detail::Waiter>();
        s->waiters.push_back(w);
      }
      // Named, not a temporary: GCC 12 destroys temporaries of a co_await
      // expression twice when they are passed to a coroutine.
      auto on_cancel = [s, w] {
        {
          std::lock_guard lock(s->m);
          auto it = std::find(s->waiters.begin(), s->waiters.end(), w);
          if (it == s->waiters.end()) return;
          s->waiters.erase(it);
        }
        w->complete(boost::asio::error::operation_aborted);
      };
      auto ec = co_await detail::park(w, std::move(on_cancel));
      if (ec) co_return R{R::Status::Cancelled, std::nullopt, 0};
    }
  }

  // recv without waiting: nothing when no value is ready and the channel is open.
  std::optional<BroadcastRecv<T>> try_recv() {
    using R = BroadcastRecv<T>;
    std::lock_guard lock(s_->m);
    if (auto r = take_locked(); r) return r;
    if (s_->senders == 0) return R{R::Status::Closed, std::nullopt, 0};
    return std::nullopt;
  }

 private:
  template <class>
  friend class Broadcast;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next) : s_(std::move(s)), next_(next) {}

  std::optional<BroadcastRecv<T>> take_locked() {
    using R = BroadcastRecv<T>;
    if (next_ < s_->head_seq) {
      R r{R::Status::Lagged, std::nullopt, s_->head_seq - next_};
      next_ = s_->head_seq;
      return r;
    }
    if (next_ < s_->next_seq()) {
      R r{R::Status::Value, s_->ring[static_cast<std::size_t>(next_ - s_->head_seq)], 0};
      ++next_;
      return r;
    }
    return std::nullopt;
  }

  std::shared_ptr<detail::BroadcastState<T>> s_;
  std::uint64_t next_;
};

// The sending side; copies share the channel.
template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity) : s_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    s_->senders = 1;
  }
  Broadcast(const Broadcast& o) : s_(o.s_) {
    std::lock_guard lock(s_->m);
    ++s_->senders;
  }
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() {
    bool last = false;
    {
      std::lock_guard lock(s_->m);
      last = --s_->senders == 0;
    }
    if (last) s_->wake_all();
  }

  // Sends to every current receiver; returns how many there are (0: the value is dropped).
  std::size_t send(T value) const {
    std::size_t receivers = 0;
    {
      std::lock_guard lock(s_->m);
      receivers = s_->receivers;
      if (receivers == 0) {
        // Nobody can read the backlog any more; let it go.
        s_->head_seq += s_->ring.size();
        s_->ring.clear();
        return 0;
      }
      s_->ring.push_back(std::move(value));
      if (s_->ring.size() > s_->capacity) {
        s_->ring.pop_front();
        ++s_->head_seq;
      }
    }
    s_->wake_all();
    return receivers;
  }

  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(s_->m);
    ++s_->receivers;
    return BroadcastReceiver<T>(s_, s_->next_seq());
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(s_->m);
    return s_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

}  // namespace quorvane::rt
