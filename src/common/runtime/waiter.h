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
#include <memory>
#include <mutex>
#include <utility>

namespace quorvane::rt::detail {

// Keeps the current thread's runtime core alive while a handler of it is parked, so a
// coroutine frame destroyed late never posts into a freed io_context. Empty off-runtime.
std::shared_ptr<void> current_core_keepalive();

class Waiter {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // Completes the parked operation (now, or as soon as it parks). Later calls are ignored.
  void complete(boost::system::error_code ec = {}) {
    Handler h;
    boost::asio::any_io_executor ex;
    {
      std::lock_guard lock(m_);
      if (completed_) return;
      completed_ = true;
      ec_ = ec;
      if (!armed_) return;
      h.swap(handler_);  // never move-assign: Boost 1.81's operator= recurses forever
      ex = ex_;
    }
    resume(std::move(h), std::move(ex), ec);
  }

  void arm(Handler h, boost::asio::any_io_executor ex) {
    boost::system::error_code ec;
    {
      std::lock_guard lock(m_);
      keepalive_ = current_core_keepalive();
      if (!completed_) {
        armed_ = true;
        handler_.swap(h);
        ex_ = std::move(ex);
        return;
      }
      ec = ec_;
    }
    resume(std::move(h), std::move(ex), ec);
  }

 private:
  // Always through the handler's executor: the completer may hold the owner's lock or run
  // on a foreign thread, and the coroutine must resume on its own strand. Deferred, not
  // posted: a worker that completes a waiter runs the resumption itself once its current
  // handler returns, instead of waking an idle worker for it (a futex call and a context
  // switch per hand-over); from a foreign thread it is the same as a post.
  // A named move-only job: a lambda capturing the handler would look copyable to Asio
  // (any_completion_handler's converting constructor accepts lvalues) and recurse.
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
  static void resume(Handler h, boost::asio::any_io_executor ex, boost::system::error_code ec) {
    boost::asio::defer(ex, Resume(std::move(h), ec));
  }

  std::shared_ptr<void> keepalive_;  // declared first: released after the handler
  std::mutex m_;
  bool completed_ = false;
  bool armed_ = false;
  boost::system::error_code ec_;
  Handler handler_;
  boost::asio::any_io_executor ex_;
};

// Parks the calling coroutine on `w`. When the awaiting operation is cancelled,
// `on_cancel()` runs; it must take `w` out of its owner's queue and, only if it found it
// there, complete it with operation_aborted. Returns the completion code.
template <class OnCancel>
boost::asio::awaitable<boost::system::error_code> park(std::shared_ptr<Waiter> w, OnCancel on_cancel) {
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  // Named, not written inside the co_await: GCC 12 destroys a lambda temporary of a
  // co_await expression twice, which would release `w` once too often.
  auto initiate = [w, on_cancel = std::move(on_cancel)](auto handler) mutable {
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
    // Wrap first: the type-erased handler takes over the original slot with its own
    // cancellation state, so ours goes into the slot it exposes.
    Waiter::Handler erased(std::move(handler));
    auto slot = erased.get_cancellation_slot();
    if (slot.is_connected()) {
      slot.assign([on_cancel = std::move(on_cancel)](boost::asio::cancellation_type) mutable { on_cancel(); });
    }
    w->arm(std::move(erased), std::move(ex));
  };
  auto result = co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      std::move(initiate), token);
  co_return std::get<0>(result);
}

}  // namespace quorvane::rt::detail
