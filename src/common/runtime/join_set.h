#pragma once
// JoinSet<T>: a group of tasks ("legs") owned by one caller, who awaits them in the order
// they finish and can abort those still running. Destroying the set aborts the rest.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/result.h"
#include "common/runtime/join_error.h"
#include "common/runtime/runtime.h"
#include "common/runtime/waiter.h"

namespace quorvane::rt {

template <class T>
class JoinSet {
 public:
  using Outcome = Result<T, JoinError>;

  explicit JoinSet(boost::asio::any_io_executor ex) : ex_(std::move(ex)), s_(std::make_shared<State>()) {}
  ~JoinSet() { abort_all(); }
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;

  // Starts `leg` on its own strand of the set's executor.
  void spawn(boost::asio::awaitable<T> leg) {
    auto strand = strand_on(ex_);
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    std::uint64_t id = 0;
    {
      std::lock_guard lock(s_->m);
      id = s_->next_id++;
      s_->running.emplace(id, Leg{strand, signal});
    }
    // The leg reports from its own frame, so that a leg dropped unresumed reports as well; the
    // completion handler only keeps the signal its slot belongs to.
    boost::asio::co_spawn(strand, run_leg(std::move(leg), s_, id),
                          boost::asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  }

  // The outcome of the next leg to finish; nothing when no leg is left (or the wait was
  // cancelled).
  boost::asio::awaitable<std::optional<Outcome>> next() {
    auto s = s_;
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lock(s->m);
        if (!s->done.empty()) {
          std::optional<Outcome> out(std::move(s->done.front()));
          s->done.pop_front();
          co_return out;
        }
        if (s->running.empty()) co_return std::nullopt;
        w = s->waiter = std::make_shared<detail::Waiter>();
      }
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

  // Asks every running leg to stop at its next suspension point. Their outcomes still
  // arrive through next() (as Cancelled, unless they finished first).
  void abort_all() {
    std::map<std::uint64_t, Leg> legs;
    {
      std::lock_guard lock(s_->m);
      legs = s_->running;
    }
    for (auto& [id, leg] : legs) {
      // The signal belongs to the leg's strand; emitting from elsewhere would race it.
      boost::asio::dispatch(leg.strand, [sig = leg.signal] { sig->emit(boost::asio::cancellation_type::terminal); });
    }
  }

  std::size_t len() const {
    std::lock_guard lock(s_->m);
    return s_->running.size() + s_->done.size();
  }
  bool empty() const { return len() == 0; }

 private:
  struct Leg {
    boost::asio::any_io_executor strand;
    std::shared_ptr<boost::asio::cancellation_signal> signal;
  };
  struct State {
    mutable std::mutex m;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, Leg> running;
    std::deque<Outcome> done;
    std::shared_ptr<detail::Waiter> waiter;
  };

  // Reports the leg's outcome when its frame ends, however it ends: with a value, with an
  // exception, or dropped by the runtime without being resumed (its wake-up could not be queued),
  // when no completion handler runs. Such a leg reports Cancelled; unreported, next() would wait
  // for it for good.
  struct Report {
    std::shared_ptr<State> s;
    std::uint64_t id;
    std::optional<Outcome> out;
    ~Report() { finish(s, id, std::move(out)); }
  };

  static boost::asio::awaitable<void> run_leg(boost::asio::awaitable<T> leg, std::shared_ptr<State> s,
                                              std::uint64_t id) {
    Report report{std::move(s), id, std::nullopt};
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(leg);
        report.out.emplace();
      } else {
        auto v = co_await std::move(leg);
        report.out.emplace(std::move(v));
      }
    } catch (...) {
      report.out.emplace(err(describe(std::current_exception())));
      co_return;
    }
    // A leg that was aborted but wound up on its own (its waits end quietly when
    // cancelled) still reports the abort: its value was produced under cancellation.
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() != boost::asio::cancellation_type::none) report.out.emplace(err(JoinError{}));
  }

  static void finish(const std::shared_ptr<State>& s, std::uint64_t id, std::optional<Outcome> out) noexcept {
    if (!out) out.emplace(err(JoinError{}));
    std::shared_ptr<detail::Waiter> w;
    {
      std::lock_guard lock(s->m);
      s->running.erase(id);
      try {
        s->done.push_back(std::move(*out));
      } catch (...) {
        // No memory to keep the outcome: the leg is gone all the same, and next() moves on.
      }
      w = std::move(s->waiter);
    }
    try {
      if (w) w->complete();
    } catch (...) {
      // The awaiter's wake-up could not be queued: the runtime has let its task go.
    }
  }

  static JoinError describe(std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
      if (se.code() == boost::asio::error::operation_aborted) return JoinError{JoinError::Kind::Cancelled, {}};
      return JoinError{JoinError::Kind::Panicked, se.what()};
    } catch (const std::exception& ex) {
      return JoinError{JoinError::Kind::Panicked, ex.what()};
    } catch (...) {
      return JoinError{JoinError::Kind::Panicked, "unknown error"};
    }
  }

  boost::asio::any_io_executor ex_;
  std::shared_ptr<State> s_;
};

}  // namespace quorvane::rt
