#pragma once
// Asio keeps a few freed blocks per thread and purpose for its next allocations. While they are
// taken, the allocations of some work of the thread reach the allocator, where a test can make
// them fail (failing_allocations.h): with a block at hand, the allocation a test meant to fail
// would have taken it instead, and the failure would land elsewhere.
#include <boost/asio/detail/recycling_allocator.hpp>
#include <functional>
#include <vector>

namespace quorvane::testing {

class AsioBlocksTaken {
 public:
  AsioBlocksTaken() {
    using Info = boost::asio::detail::thread_info_base;
    take<Info::default_tag>();
    take<Info::awaitable_frame_tag>();
    take<Info::executor_function_tag>();
    take<Info::cancellation_signal_tag>();
  }
  AsioBlocksTaken(const AsioBlocksTaken&) = delete;
  AsioBlocksTaken& operator=(const AsioBlocksTaken&) = delete;
  // On the thread that took them.
  ~AsioBlocksTaken() {
    for (auto& give_back : given_back_) give_back();
  }

 private:
  template <class Purpose>
  void take() {
    boost::asio::detail::recycling_allocator<unsigned char, Purpose> a;
    for (int i = 0; i < 4; ++i) {  // more than a thread keeps
      unsigned char* p = a.allocate(1);
      given_back_.emplace_back([a, p]() mutable { a.deallocate(p, 1); });
    }
  }
  std::vector<std::function<void()>> given_back_;
};

}  // namespace quorvane::testing
