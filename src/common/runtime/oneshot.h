#pragma once
// OneShot<T>: a channel for exactly one value from one sender to one receiver. The
// receiver learns when the sender was dropped without sending.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/runtime/waiter.h"

namespace quorvane::rt {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex m;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::shared_ptr<Waiter> waiter;  // the parked receiver, if any

  void wake() {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(m);
      w = std::move(waiter);
    }
    if (w) w->complete();
  }
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // Hands over the value; false (value dropped) when the receiver is gone or a value was
  // already sent.
  bool send(T value) {
    if (!s_) return false;
    auto s = std::move(s_);
    {
      std::lock_guard lock(s->m);
      s->sender_gone = true;
      if (s->receiver_gone) return false;
      s->value.emplace(std::move(value));
    }
    s->wake();
    return true;
  }

  bool receiver_alive() const {
    if (!s_) return false;
    std::lock_guard lock(s_->m);
    return !s_->receiver_gone;
  }

 private:
  void close() {
    if (!s_) return;
    auto s = std::move(s_);
    {
      std::lock_guard lock(s->m);
      s->sender_gone = true;
    }
    s->wake();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    s_->receiver_gone = true;
  }

  // The value, or nothing when the sender was dropped without sending or the wait was
  // cancelled. Call at most once at a time.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto s = s_;
    if (!s) co_return std::nullopt;
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      std::optional<T> out;
      bool closed = false;
      {
        std::lock_guard lock(s->m);
        if (s->value) {
          out.swap(s->value);
        } else if (s->sender_gone) {
          closed = true;
        } else {
          w = s->waiter = std::make_shared<detail::Waiter>();
        }
      }
      if (out || closed) co_return out;
      // Named, not a temporary: GCC 12 destroys temporaries of a co_await
      // expression twice when they are passed to a coroutine.
      auto on_cancel = [s, w] {
        {
          std::lock_guard lock(s->m);
          if (s->waiter != w) return;
          s->waiter.reset();
        }
        w->complete(boost::asio::error::operation_aborted);
      };
      auto ec = co_await detail::park(w, std::move(on_cancel));
      if (ec) co_return std::nullopt;
    }
  }

  // The value if it is already there, without waiting.
  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    std::lock_guard lock(s_->m);
    std::optional<T> out = std::move(s_->value);
    s_->value.reset();
    return out;
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace quorvane::rt
