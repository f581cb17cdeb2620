#pragma once
// The pool of threads for blocking jobs: grows one thread per job that finds no idle
// thread, up to a cap; jobs beyond the cap wait in FIFO order.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane::rt::detail {

class BlockingPool {
 public:
  using Job = std::function<void()>;
  // `on_thread_start` runs first on every new pool thread (it makes the runtime current).
  // `keepalive` is taken when a thread is created and held until that thread ends, so a
  // thread detached at shutdown never outlives what it runs in.
  BlockingPool(std::size_t max_threads, std::function<void()> on_thread_start,
               std::function<std::shared_ptr<void>()> keepalive);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False once the pool is shut down; the job is then dropped unrun.
  bool submit(Job job);
  // Drops queued jobs, lets running ones finish and joins every pool thread except the
  // calling one, which is detached and ends when its job returns; true when it was one.
  bool shutdown();
  std::size_t thread_count() const;
  // True on a thread of any pool.
  static bool on_pool_thread();

 private:
  void run();

  const std::size_t max_threads_;
  std::function<void()> on_thread_start_;
  std::function<std::shared_ptr<void>()> keepalive_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace quorvane::rt::detail
