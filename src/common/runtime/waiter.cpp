#include "common/runtime/waiter.h"

#include <deque>

namespace quorvane::rt::detail {

bool ParkingLot::add(Waiter* w) {
  auto& s = shard_of(w);
  std::lock_guard lock(s.m);
  if (s.closed) return false;
  w->prev_ = nullptr;
  w->next_ = s.head;
  if (s.head != nullptr) s.head->prev_ = w;
  s.head = w;
  return true;
}

void ParkingLot::remove(Waiter* w) {
  auto& s = shard_of(w);
  std::lock_guard lock(s.m);
  if (w->prev_ != nullptr) {
    w->prev_->next_ = w->next_;
  } else if (s.head == w) {
    s.head = w->next_;
  } else {
    return;
  }
  if (w->next_ != nullptr) w->next_->prev_ = w->prev_;
  w->prev_ = w->next_ = nullptr;
}

void ParkingLot::complete(Waiter& w, boost::system::error_code ec) {
  auto& s = shard_of(&w);
  std::lock_guard lock(s.m);
  Waiter::Handler h;
  boost::asio::any_io_executor ex;
  {
    std::lock_guard wl(w.m_);
    // After close nothing listed here is armed any more: this takes nothing.
    if (!w.take_locked(ec, h, ex)) return;
  }
  Waiter::resume(std::move(h), std::move(ex), ec);
}

void ParkingLot::close() {
  std::deque<Waiter::Handler> parked;
  // The executors too: a strand's end touches its io_context's services.
  std::deque<boost::asio::any_io_executor> executors;
  for (auto& s : shards_) {
    std::lock_guard lock(s.m);
    s.closed = true;
    // A waiter stays listed until it is destroyed; one whose handler has gone on is skipped.
    for (Waiter* w = s.head; w != nullptr; w = w->next_) {
      std::lock_guard wl(w->m_);
      if (!w->armed_) continue;
      w->armed_ = false;
      parked.emplace_back();
      parked.back().swap(w->handler_);
      executors.push_back(std::move(w->ex_));
    }
  }
  // Outside the locks: a frame's destructors may complete or drop other waiters. A coroutine
  // dropped mid-wait hands the unwinding of its frames to its executor, whose io_context
  // destroys it when it goes.
  parked.clear();
  executors.clear();
}

}  // namespace quorvane::rt::detail
