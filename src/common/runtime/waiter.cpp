#include "common/runtime/waiter.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <deque>
#include <new>

namespace quorvane::rt::detail {
namespace {

// Memory from operator new, for asio operations that should not take asio's own.
template <class T>
struct PlainAllocator {
  using value_type = T;
  PlainAllocator() = default;
  template <class U>
  PlainAllocator(const PlainAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  template <class U>
  friend bool operator==(const PlainAllocator&, const PlainAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace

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
  if (!context_ || on_worker_of(this)) return Waiter::resume(std::move(h), std::move(ex), ec);
  // From any other thread the resumption goes to the io_context first, and into the handler's
  // own executor (the task's strand) only from a worker. A strand that queues an operation and
  // then fails to schedule itself for want of memory stays locked for good: the operation and
  // every later handler of the strand (a whole connection's) never run. A hop that cannot be
  // queued here queues nothing: the handler, and the task's frames with it, go instead, and the
  // task's guards answer whoever waits for it. On a worker the strand schedules itself from the
  // worker's recycled memory, where a failure is far less likely.
  struct Hop {
    Waiter::Resume resume;
    boost::asio::any_io_executor ex;
    void operator()() { boost::asio::dispatch(ex, std::move(resume)); }
    // Asio's recycled memory serves only its own threads: from here it would allocate afresh
    // each time anyway, so the hop takes its memory where the rest of ours comes from.
    using allocator_type = PlainAllocator<void>;
    allocator_type get_allocator() const noexcept { return {}; }
  };
  boost::asio::post(context_->get_executor(), Hop{Waiter::Resume(std::move(h), ec), std::move(ex)});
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
