#pragma once
// Notify: wakes tasks waiting for "something changed". notify_one wakes the oldest waiter,
// or, with nobody waiting, lets the next wait pass at once (one stored permit);
// notify_waiters wakes everyone waiting now and stores nothing.
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>

#include "common/runtime/waiter.h"

namespace quorvane::rt {

class Notify {
 public:
  Notify();
  void notify_one() const;
  void notify_waiters() const;
  // True when notified, false when the wait was cancelled.
  boost::asio::awaitable<bool> notified() const;
  std::size_t waiters() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace quorvane::rt
