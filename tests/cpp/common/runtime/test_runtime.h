#pragma once
// Shared fixture bits for the runtime tests: one small runtime per test and a way to let
// other tasks make progress without sleeping.
#include <gtest/gtest.h>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime/runtime.h"

namespace quorvane::rt::test_support {

// A service whose end marks the end of the io_context it was added to.
class ContextProbe : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit ContextProbe(boost::asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override {}
  std::shared_ptr<int> alive = std::make_shared<int>();
};

// A weak reference that expires once the runtime's io_context (with its core) is destroyed.
inline std::weak_ptr<void> watch_context(const RuntimeHandle& rt) {
  auto& ctx = boost::asio::query(rt.executor(), boost::asio::execution::context);
  return boost::asio::use_service<ContextProbe>(ctx).alive;
}

inline std::shared_ptr<Runtime> make_runtime(std::size_t workers = 2) {
  RuntimeOptions o;
  o.worker_threads = workers;
  auto rt = Runtime::create(o);
  return std::move(rt).value();
}

// Yields to the scheduler until `pred` holds; after ten seconds the test fails instead.
template <class Pred>
boost::asio::awaitable<void> yield_until(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "condition not reached within 10 s";
      co_return;
    }
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
}

}  // namespace quorvane::rt::test_support
