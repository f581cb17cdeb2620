#include "common/runtime/waiter.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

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

// True when `ex` is a strand the calling thread is running a handler of.
bool running_in(const boost::asio::any_io_executor& ex) {
  using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using AnyStrand = boost::asio::strand<boost::asio::any_io_executor>;
  if (const auto* s = ex.target<IoStrand>()) return s->running_in_this_thread();
  if (const auto* s = ex.target<AnyStrand>()) return s->running_in_this_thread();
  return false;
}

// The resumption's way into the task's strand, run on a worker.
template <class Allocator>
struct Hop {
  Waiter::Resume resume;
  boost::asio::any_io_executor ex;
  void operator()() { boost::asio::dispatch(ex, std::move(resume)); }
  using allocator_type = Allocator;
  allocator_type get_allocator() const noexcept { return {}; }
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
  if (!context_) return Waiter::resume(std::move(h), std::move(ex), ec);
  // A strand that queues an operation and then fails to schedule itself for want of memory stays
  // locked for good: the operation and every later handler of the strand (a whole connection's)
  // never run. Inside the handler's own strand (a wait cancelled from within its task, say) the
  // strand is locked by this very thread: the resumption queues behind it and needs no
  // scheduling. Anywhere else it goes to the io_context first, and into the strand only from the
  // hop, run by a worker, which queues it on a strand over the io_context's own executor and runs
  // the strand in place, taking no memory once it is queued. A hop that cannot be queued here
  // queues nothing: the handler, and the task's frames with it, go instead, and the task's guards
  // answer whoever waits for it.
  if (on_worker_of(this) && running_in(ex)) return Waiter::resume(std::move(h), std::move(ex), ec);
  Waiter::Resume resume(std::move(h), ec);
  if (on_worker_of(this)) {
    // Deferred, not posted: the worker runs it itself once its current handler returns, instead
    // of waking an idle worker for it (a futex call and a context switch per hand-over).
    boost::asio::defer(context_->get_executor(), Hop<std::allocator<void>>{std::move(resume), std::move(ex)});
  } else {
    // Asio's recycled memory serves only its own threads: from here it would allocate afresh
    // each time anyway, so the hop takes its memory where the rest of ours comes from.
    boost::asio::post(context_->get_executor(), Hop<PlainAllocator<void>>{std::move(resume), std::move(ex)});
  }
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
