#include "proxy/server/read_mostly_lock.h"

#include <gtest/gtest.h>

#include <shared_mutex>
#include <thread>
#include <vector>

namespace quorvane::server {
namespace {

// Writers keep two values equal under the lock; readers must never see them apart, and no
// writer's increment may be lost.
TEST(ReadMostlyMutex, ReadersNeverSeeAHalfDoneWrite) {
  ReadMostlyMutex mu;
  std::uint64_t a = 0, b = 0;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        if ((i + t) % 10 == 0) {
          std::unique_lock lock(mu);
          ++a;
          ++b;
        } else {
          std::shared_lock lock(mu);
          if (a != b) torn.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 6u * 2000u);
  EXPECT_EQ(b, a);
}

}  // namespace
}  // namespace quorvane::server
