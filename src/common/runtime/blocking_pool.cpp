#include "common/runtime/blocking_pool.h"

#include <exception>
#include <utility>

namespace quorvane::rt::detail {
namespace {
thread_local bool tl_pool_thread = false;
}

bool BlockingPool::on_pool_thread() { return tl_pool_thread; }

BlockingPool::BlockingPool(std::size_t max_threads, std::function<void()> on_thread_start,
                           std::function<std::shared_ptr<void>()> keepalive, ThreadStarter start)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      on_thread_start_(std::move(on_thread_start)),
      keepalive_(std::move(keepalive)),
      start_(start ? std::move(start) : [](std::function<void()> body) { return std::thread(std::move(body)); }) {}

BlockingPool::~BlockingPool() { shutdown(); }

Result<void, std::string> BlockingPool::grow_locked() {
  try {
    threads_.reserve(threads_.size() + 1);
    threads_.push_back(start_([this, keep = keepalive_ ? keepalive_() : nullptr]() mutable {
      run();
      keep.reset();  // may free this pool; nothing touches it afterwards
    }));
    return {};
  } catch (const std::exception& e) {
    // A thread the system refuses (std::system_error) or memory for its state or its place here
    // (std::bad_alloc): the caller decides what the job does without it.
    return err(std::string(e.what()));
  } catch (...) {
    return err(std::string("unknown error"));
  }
}

Result<void, std::string> BlockingPool::start_thread() {
  std::lock_guard lock(m_);
  if (stopping_) return err(std::string("the pool is shut down"));
  if (threads_.size() >= max_threads_) return {};
  return grow_locked();
}

bool BlockingPool::submit(Job job) {
  {
    std::unique_lock lock(m_);
    if (stopping_) return false;
    try {
      jobs_.push_back(std::move(job));
    } catch (...) {
      return false;  // not queued, and still `job`: dropped as this returns, outside the lock
    }
    if (idle_ > 0) {
      lock.unlock();
      cv_.notify_one();
      return true;
    }
    // A thread that cannot be started leaves the job queued for the threads there are, which
    // take it once their jobs end. With none, nothing ever would: the job is taken back and
    // dropped, so that its owner answers whoever waits for it instead of leaving them waiting.
    if ((threads_.size() < max_threads_ && grow_locked().ok()) || !threads_.empty()) return true;
    job = std::move(jobs_.back());
    jobs_.pop_back();
  }
  job = nullptr;  // its captures go now, outside the lock: their destructors may submit again
  return false;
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
