#pragma once
// Drives coroutines to completion on a single-threaded io_context, so tests decide every
// interleaving through gates instead of timing.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>

namespace quorvane::testing {

template <class T>
boost::asio::awaitable<void> store_into(std::shared_ptr<std::optional<T>> out, boost::asio::awaitable<T> task) {
  out->emplace(co_await std::move(task));
}

// Starts `task` and returns a slot that holds its value once it has finished.
template <class T>
std::shared_ptr<std::optional<T>> start(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto out = std::make_shared<std::optional<T>>();
  boost::asio::co_spawn(io, store_into(out, std::move(task)), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  return out;
}

// Runs everything that is ready, without blocking.
inline void settle(boost::asio::io_context& io) {
  io.restart();
  io.poll();
  io.restart();
}

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto slot = start(io, std::move(task));
  io.restart();
  io.run();
  return std::move(**slot);
}

}  // namespace quorvane::testing
