#pragma once
// The parking spot shared by the runtime's primitives: a coroutine waits on a Waiter until
// whoever takes it out of a queue completes it; per-operation cancellation takes it out
// first and completes it with operation_aborted. Exactly one of the two wins.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <tuple>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace quorvane::rt::detail {

class Waiter;

// The waiters that hold a parked handler of one runtime. The handler owns its coroutine's frames,
// so a waiter must not keep the runtime alive (the frames would keep their own io_context alive,
// a cycle nothing breaks); instead the runtime, when it goes, takes the handlers still parked
// here and destroys them while its io_context still exists, as that io_context does with its own
// pending operations. A completion arriving later finds no handler and queues nothing.
class ParkingLot {
 public:
  ParkingLot() = default;
  ParkingLot(const ParkingLot&) = delete;
  ParkingLot& operator=(const ParkingLot&) = delete;

  // The runtime's io_context, on which resumptions from threads other than its workers go first.
  void set_context(boost::asio::io_context* context) { context_ = context; }

  // False once closed: the waiter then parks unregistered.
  bool add(Waiter* w);
  void remove(Waiter* w);
  // Completes `w` and queues its resumption, under the lock that close takes first, so the
  // io_context is there to take it (and destroys it if the runtime goes before running it).
  void complete(Waiter& w, boost::system::error_code ec);
  // Destroys every handler parked here; the runtime calls it once its workers have stopped.
  void close();

 private:
  // Waiters spread over a few locks so that completions on many workers rarely meet.
  struct Shard {
    std::mutex m;
    Waiter* head = nullptr;
    bool closed = false;
  };
  Shard& shard_of(const Waiter* w) {
    return shards_[(reinterpret_cast<std::uintptr_t>(w) / alignof(std::max_align_t)) % kShards];
  }
  static constexpr std::size_t kShards = 8;
  Shard shards_[kShards];
  boost::asio::io_context* context_ = nullptr;
};

// True on a worker thread of the runtime whose waiters park in `lot`.
bool on_worker_of(const ParkingLot* lot);

// Where a handler bound to `ex` parks: the lot of the calling thread's runtime when `ex` runs
// on it; none off-runtime.
std::shared_ptr<ParkingLot> current_parking(const boost::asio::any_io_executor& ex);

class Waiter {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() {
    if (lot_) lot_->remove(this);
  }

  // Completes the parked operation (now, or as soon as it parks). Later calls are ignored.
  // Never throws: it runs in destructors (a channel's sender that goes closes its channel).
  void complete(boost::system::error_code ec = {}) noexcept {
    Handler h;
    boost::asio::any_io_executor ex;
    std::shared_ptr<ParkingLot> lot;
    {
      std::lock_guard lock(m_);
      lot = lot_;
      if (!lot && !take_locked(ec, h, ex)) return;
    }
    try {
      if (lot) return lot->complete(*this, ec);
      resume(std::move(h), std::move(ex), ec);
    } catch (...) {
      // The resumption could not be queued for want of memory: the handler is gone with the
      // task's frames, whose guards answer whoever waited for the task.
    }
  }

  // The code it was completed with, once it was.
  std::optional<boost::system::error_code> completion() {
    std::lock_guard lock(m_);
    if (!completed_) return std::nullopt;
    return ec_;
  }

  // Parks `h` until complete() runs or, when that ran already, queues its resumption. False when
  // the resumption cannot be queued for want of memory: `h` is still the caller's then, to resume
  // in place with `ec`, since dropping it would take memory again to unwind its coroutine.
  bool arm(Handler& h, boost::asio::any_io_executor ex, boost::system::error_code& ec) noexcept {
    // Registered before the lock: the lot's close takes the lot's lock, then each waiter's.
    auto lot = current_parking(ex);
    if (lot && !lot->add(this)) lot.reset();
    {
      std::lock_guard lock(m_);
      lot_ = std::move(lot);
      if (!completed_) {
        armed_ = true;
        handler_.swap(h);
        ex_ = std::move(ex);
        return true;
      }
      ec = ec_;
    }
    return resume_kept(h, ex, ec);
  }

 // The resumption of a parked handler, run on the handler's executor. A named move-only job: a
  // lambda capturing the handler would look copyable to Asio (any_completion_handler's converting
  // constructor accepts lvalues) and recurse.
  struct Resume {
    Handler h;
    boost::system::error_code ec;
    Resume(Handler h, boost::system::error_code ec) : h(std::move(h)), ec(ec) {}
    Resume(Resume&&) = default;
    Resume(const Resume&) = delete;
    void operator()() {
      auto slot = boost::asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec);
    }
  };

 private:
  // Always through the handler's executor: the completer may hold the owner's lock, and the
  // coroutine must resume on its own strand. Used where no runtime's lot has the handler (a
  // foreign io_context's, or a waiter completed before it parked, whose handler arm() runs inside
  // the task's own strand, which is locked already and so takes no memory after the queueing);
  // the lot hops through the io_context instead.
  static void resume(Handler h, boost::asio::any_io_executor ex, boost::system::error_code ec) {
    boost::asio::defer(ex, Resume(std::move(h), ec));
  }
  // The same, but a resumption that cannot be queued leaves `h` with the caller (false): Asio
  // takes the job into its operation before it allocates, and would drop it on failure.
  static bool resume_kept(Handler& h, const boost::asio::any_io_executor& ex, boost::system::error_code ec) noexcept {
    std::shared_ptr<Handler> kept;
    try {
      kept = std::make_shared<Handler>();
    } catch (...) {
      return false;
    }
    kept->swap(h);
    try {
      boost::asio::defer(ex, [kept, ec] { Resume(std::move(*kept), ec)(); });
      return true;
    } catch (...) {
      h.swap(*kept);
      return false;
    }
  }

  // Marks the waiter completed and takes its handler, if it has one parked. Under m_.
  bool take_locked(boost::system::error_code ec, Handler& h, boost::asio::any_io_executor& ex) {
    if (completed_) return false;
    completed_ = true;
    ec_ = ec;
    if (!armed_) return false;
    armed_ = false;
    h.swap(handler_);  // never move-assign: Boost 1.81's operator= recurses forever
    ex = std::move(ex_);
    return true;
  }

  friend class ParkingLot;

  std::mutex m_;
  bool completed_ = false;
  bool armed_ = false;
  boost::system::error_code ec_;
  Handler handler_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<ParkingLot> lot_;  // set by arm when the handler parks on a runtime
  // Links in the lot's list, guarded by the lot's lock.
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
};

// Runs a wait's `on_cancel` when the wait ends any way but by its own completion: the wait's
// coroutine frame could not be made, it could not park for want of memory, or its task was dropped
// while it was parked. Its owner then hands nothing to a waiter nobody waits on, and writes nothing
// into a frame that is gone.
template <class OnCancel>
class LeaveQueue {
 public:
  explicit LeaveQueue(const OnCancel& on_cancel) : on_cancel_(on_cancel) {}
  LeaveQueue(LeaveQueue&& o) noexcept : on_cancel_(std::move(o.on_cancel_)), armed_(std::exchange(o.armed_, false)) {}
  LeaveQueue(const LeaveQueue&) = delete;
  LeaveQueue& operator=(const LeaveQueue&) = delete;
  LeaveQueue& operator=(LeaveQueue&&) = delete;
  ~LeaveQueue() { leave(); }
  // Now, once.
  void leave() noexcept {
    if (!armed_) return;
    armed_ = false;
    try {
      on_cancel_();
    } catch (...) {
      // Its owner's own bookkeeping without memory: nothing more can be done from a destructor.
    }
  }
  void dismiss() { armed_ = false; }

 private:
  OnCancel on_cancel_;
  bool armed_ = true;
};

template <class OnCancel>
boost::asio::awaitable<boost::system::error_code> park_guarded(std::shared_ptr<Waiter> w, OnCancel on_cancel,
                                                               LeaveQueue<OnCancel> leave) {
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  // Set by the initiation when it could not park; lives in this frame, which outlives the resumption.
  bool starved = false;
  // Named, not written inside the co_await: GCC 12 destroys a lambda temporary of a
  // co_await expression twice, which would release `w` once too often.
  auto initiate = [w, &starved, on_cancel = std::move(on_cancel)](auto handler) mutable {
    boost::asio::any_io_executor ex;
    std::optional<Waiter::Handler> erased;
    try {
      ex = boost::asio::get_associated_executor(handler);
      // Wrap first: the type-erased handler takes over the original slot with its own
      // cancellation state, so ours goes into the slot it exposes.
      erased.emplace(std::move(handler));
      auto slot = erased->get_cancellation_slot();
      if (slot.is_connected()) {
        slot.assign([on_cancel = std::move(on_cancel)](boost::asio::cancellation_type) mutable { on_cancel(); });
      }
    } catch (...) {
      // Resumed in place, the last thing done here: the resumption may end the coroutine and
      // destroy this very function object.
      starved = true;
      if (erased) {
        std::move(*erased)(boost::asio::error::no_memory);
      } else {
        std::move(handler)(boost::asio::error::no_memory);
      }
      return;
    }
    boost::system::error_code ec;
    if (!w->arm(*erased, std::move(ex), ec)) std::move(*erased)(ec);  // completed already; as above
  };
  auto result = co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      std::move(initiate), token);
  if (starved) {
    // What its owner handed over before the wait left its queue is taken as usual.
    leave.leave();
    if (auto ec = w->completion(); ec && *ec != boost::asio::error::operation_aborted) co_return *ec;
    throw std::bad_alloc();
  }
  leave.dismiss();
  co_return std::get<0>(result);
}

// Parks the calling coroutine on `w`. When the awaiting operation is cancelled,
// `on_cancel()` runs; it must take `w` out of its owner's queue and, only if it found it
// there, complete it with operation_aborted. Returns the completion code.
//
// Without memory to wait, park throws std::bad_alloc inside the calling coroutine, as any
// allocation there would, and `on_cancel()` takes `w` out of its owner's queue. Nothing may leave
// the wait's initiation itself: Asio would drop the coroutine it has just suspended, and dropping
// one takes memory again, inside a destructor (its frames are unwound through its executor), which
// ends the process when memory has run out. So the initiation resumes the coroutine in place
// instead. Not a coroutine itself: the guard is made before the wait's frame, whose allocation
// may fail too.
template <class OnCancel>
boost::asio::awaitable<boost::system::error_code> park(std::shared_ptr<Waiter> w, OnCancel on_cancel) {
  LeaveQueue<OnCancel> leave(on_cancel);
  return park_guarded(std::move(w), std::move(on_cancel), std::move(leave));
}

}  // namespace quorvane::rt::detail
