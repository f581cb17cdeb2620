#pragma once
// The pool of threads for blocking jobs: grows one thread per job that finds no idle
// thread, up to a cap; jobs beyond the cap wait in FIFO order.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/runtime/thread_starter.h"

namespace quorvane::rt::detail {

class BlockingPool {
 public:
  using Job = std::function<void()>;
  // `on_thread_start` runs first on every new pool thread (it makes the runtime current).
  // `keepalive` is taken when a thread is created and held until that thread ends, so a
  // thread detached at shutdown never outlives what it runs in.
  BlockingPool(std::size_t max_threads, std::function<void()> on_thread_start,
               std::function<std::shared_ptr<void>()> keepalive, ThreadStarter start = {});
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False when the job was dropped unrun, before this returns: the pool is shut down, no thread
  // could be started to run it and none is there to take it later, or there was no memory to
  // queue it. A job's owner learns of the drop from its job's destructor or from this.
  bool submit(Job job);
  // Starts a thread that waits for jobs, so that later jobs need no thread start; the system's
  // reason when it refuses.
  Result<void, std::string> start_thread();
  // Drops queued jobs, lets running ones finish and joins every pool thread except the
  // calling one, which is detached and ends when its job returns; true when it was one.
  bool shutdown();
  std::size_t thread_count() const;
  // True on a thread of any pool.
  static bool on_pool_thread();

 private:
  void run();
  // One more thread, under m_; the reason when it cannot start.
  Result<void, std::string> grow_locked();

  const std::size_t max_threads_;
  std::function<void()> on_thread_start_;
  std::function<std::shared_ptr<void>()> keepalive_;
  ThreadStarter start_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace quorvane::rt::detail
