#pragma once
// CancellationToken: a shared flag that ends background work. Cancelling a token cancels
// every child made from it; cancelling a child leaves the parent alone.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "common/runtime/waiter.h"

namespace quorvane::rt {

class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  // A token cancelled with this one (and on its own); already cancelled when this one is.
  CancellationToken child_token() const;
  // Completes once the token is cancelled, or early when the awaiting operation is.
  boost::asio::awaitable<void> cancelled() const;
  // How many waits in cancelled() are parked on this token now: each holds its coroutine until
  // the token is cancelled or the wait is.
  std::size_t waiters() const;

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) { return a.s_ == b.s_; }

  struct State;

 private:
  explicit CancellationToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Runs `work` until it ends or `token` is cancelled, whichever is first; the loser is
// cancelled. Nothing when the token won.
template <class T>
boost::asio::awaitable<std::optional<T>> until_cancelled(CancellationToken token, boost::asio::awaitable<T> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (token.is_cancelled()) co_return std::nullopt;
  // Operands named rather than built inside the co_await: GCC 12 destroys temporaries that a
  // co_await expression passes to a coroutine twice.
  auto stop = token.cancelled();
  auto r = co_await (std::move(work) || std::move(stop));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// The same for work without a value: true when the work ended first.
inline boost::asio::awaitable<bool> until_cancelled(CancellationToken token, boost::asio::awaitable<void> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (token.is_cancelled()) co_return false;
  auto stop = token.cancelled();
  auto r = co_await (std::move(work) || std::move(stop));
  co_return r.index() == 0;
}

}  // namespace quorvane::rt
