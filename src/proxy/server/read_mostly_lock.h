#pragma once
// A reader-writer lock for data read on every query and written rarely. Each reader counts
// itself in a stripe picked by its thread, on its own cache line, so readers on different cores
// never write the same line; a writer raises a flag and waits for every stripe to drain.
// Satisfies SharedMutex for std::shared_lock / std::unique_lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace quorvane::server {

class ReadMostlyMutex {
 public:
  void lock_shared() {
    std::atomic<std::uint32_t>& mine = stripes_[stripe()].readers;
    for (;;) {
      // Count first, then look for a writer: with both sides sequentially consistent, a reader
      // and a writer arriving together always see each other and at least one backs off.
      mine.fetch_add(1, std::memory_order_seq_cst);
      if (!writer_.load(std::memory_order_seq_cst)) return;
      mine.fetch_sub(1, std::memory_order_release);
      for (int spins = 0; writer_.load(std::memory_order_acquire); ++spins) pause(spins);
    }
  }
  void unlock_shared() { stripes_[stripe()].readers.fetch_sub(1, std::memory_order_release); }

  void lock() {
    writers_.lock();
    writer_.store(true, std::memory_order_seq_cst);
    for (auto& s : stripes_)
      for (int spins = 0; s.readers.load(std::memory_order_seq_cst) != 0; ++spins) pause(spins);
  }
  void unlock() {
    writer_.store(false, std::memory_order_release);
    writers_.unlock();
  }

 private:
  static constexpr std::size_t kStripes = 8;
  struct alignas(64) Stripe {
    std::atomic<std::uint32_t> readers{0};
  };

  static std::size_t stripe() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return mine;
  }
  static void pause(int spins) {
    if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }

  alignas(64) std::atomic<bool> writer_{false};
  std::mutex writers_;
  std::array<Stripe, kStripes> stripes_;
};

}  // namespace quorvane::server
