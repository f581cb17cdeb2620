#include "common/runtime/blocking_pool.h"

namespace quorvane::rt::detail {
namespace {
thread_local bool tl_pool_thread = false;
}

bool BlockingPool::on_pool_thread() { return tl_pool_thread; }

BlockingPool::BlockingPool(std::size_t max_threads, std::function<void()> on_thread_start,
                           std::function<std::shared_ptr<void>()> keepalive)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      on_thread_start_(std::move(on_thread_start)),
      keepalive_(std::move(keepalive)) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(Job job) {
  std::unique_lock lock(m_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  if (idle_ > 0) {
    lock.unlock();
    cv_.notify_one();
    return true;
  }
  if (threads_.size() < max_threads_) {
    // A thread that cannot be started leaves the job queued for the threads there are.
    try {
      threads_.emplace_back([this, keep = keepalive_ ? keepalive_() : nullptr]() mutable {
        run();
        keep.reset();  // may free this pool; nothing touches it afterwards
      });
    } catch (const std::system_error&) {
    }
  }
  return true;
}

void BlockingPool::run() {
  tl_pool_thread = true;
  if (on_thread_start_) on_thread_start_();
  std::unique_lock lock(m_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job's failure is its own; the pool thread lives on.
    }
    job = nullptr;  // release captures before taking the lock again
    lock.lock();
  }
}

bool BlockingPool::shutdown() {
  std::vector<std::thread> threads;
  std::deque<Job> dropped;
  {
    std::lock_guard lock(m_);
    stopping_ = true;
    threads.swap(threads_);
    dropped.swap(jobs_);
  }
  cv_.notify_all();
  dropped.clear();
  const auto self = std::this_thread::get_id();
  bool detached = false;
  for (auto& t : threads) {
    if (t.get_id() == self) {
      t.detach();
      detached = true;
    } else if (t.joinable()) {
      t.join();
    }
  }
  return detached;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(m_);
  return threads_.size();
}

}  // namespace quorvane::rt::detail
