#pragma once
// Runtime: a multi-threaded io_context run by N worker threads plus a pool of threads for
// blocking jobs. RuntimeHandle is a copyable reference to one that spawns work onto it;
// the Runtime object owns it and shuts it down when destroyed.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>

#include "common/result.h"
#include "common/runtime/join_error.h"
#include "common/runtime/oneshot.h"
#include "common/runtime/thread_starter.h"

namespace quorvane::rt {

namespace detail {
class Core;
}

struct RuntimeOptions {
  // Worker threads; when absent, QUORVANE_WORKER_THREADS, else the CPUs this process may run on.
  std::optional<std::size_t> worker_threads;
  std::size_t max_blocking_threads = 512;
  // Blocking threads started with the runtime. A runtime whose users cannot do without the pool
  // asks for one: it is refused when the system will not start it, instead of its first job
  // finding no thread.
  std::size_t min_blocking_threads = 0;
  // How blocking threads are started; std::thread when empty. Tests make starts fail with it.
  ThreadStarter start_blocking_thread;
};

// Figures for the runtime status route; read without stopping the runtime.
struct RuntimeMetrics {
  std::size_t num_workers = 0;
  std::int64_t num_alive_tasks = 0;     // spawned and not finished
  std::int64_t global_queue_depth = 0;  // spawned and not yet started
  std::uint64_t worker_total_busy_duration_ns = 0;  // CPU time of the worker threads
  std::size_t blocking_threads = 0;
};

// The name of the worker-count override in the environment.
inline constexpr const char* kWorkerThreadsEnv = "QUORVANE_WORKER_THREADS";

// Worker count from the environment override or the CPU affinity mask; an error text when
// the override is not a whole number from 1 to 4096. An override that is empty or only blanks
// counts as unset.
Result<std::size_t, std::string> default_worker_threads();

// Why spawn_blocking gave no value for a job the pool would not take.
inline constexpr const char* kBlockingJobDropped = "no blocking thread could run the job";

template <class T>
using TaskResult = Result<std::conditional_t<std::is_void_v<T>, std::monostate, T>, JoinError>;

class RuntimeHandle {
 public:
  using executor_type = boost::asio::any_io_executor;

  RuntimeHandle() = default;  // refers to no runtime; valid() is false
  bool valid() const { return core_ != nullptr; }

  // The runtime of the calling thread: its workers, its blocking threads, or a thread that
  // entered it. Absent elsewhere.
  static std::optional<RuntimeHandle> current();
  // True on a thread of some runtime's blocking pool.
  static bool on_blocking_thread();

  executor_type executor() const;

  // Runs `task` detached on its own strand; its result and any exception are dropped. A task
  // that cannot be started for want of memory is destroyed unstarted (so are the parameters its
  // frame holds), here with the exception or later on a worker. The object this is called on
  // must outlive the call: a task that may drop the runtime's last owner is spawned through a
  // handle of its own.
  template <class T>
  void spawn(boost::asio::awaitable<T> task) const {
    launch<T>(std::move(task), nullptr);
  }

  // Runs `task` to its end on the runtime and waits for it on the calling thread, which
  // must not be one of this runtime's workers. Exceptions of the task are rethrown here.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) const {
    // Shared so that a task dropped by shutdown breaks the promise instead of hanging here.
    auto done = std::make_shared<std::promise<T>>();
    auto fut = done->get_future();
    auto guard = enter();
    launch<T>(std::move(task), std::move(done));
    return fut.get();
  }

  // Runs `fn` on the blocking pool and awaits its value. A job dropped unrun (by shutdown, or
  // when no thread can run it) gives JoinError Cancelled; one that throws gives Panicked with
  // the exception's text.
  template <class F>
  boost::asio::awaitable<TaskResult<std::invoke_result_t<F>>> spawn_blocking(F fn) const {
    using R = std::invoke_result_t<F>;
    using V = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto chan = oneshot<TaskResult<R>>();
    auto& tx = chan.first;
    auto& rx = chan.second;
    // std::function wants a copyable job; the move-only parts ride in a shared box.
    struct Box {
      F fn;
      OneShotSender<TaskResult<R>> tx;
    };
    auto box = std::make_shared<Box>(Box{std::move(fn), std::move(tx)});
    bool queued = submit_blocking([box]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          box->fn();
          box->tx.send(TaskResult<R>(V{}));
        } else {
          box->tx.send(TaskResult<R>(box->fn()));
        }
      } catch (const std::exception& e) {
        box->tx.send(TaskResult<R>(err(JoinError{JoinError::Kind::Panicked, e.what()})));
      } catch (...) {
        box->tx.send(TaskResult<R>(err(JoinError{JoinError::Kind::Panicked, "unknown error"})));
      }
      box.reset();  // a sender never sent closes here, on the job's thread
    });
    if (!queued) co_return TaskResult<R>(err(JoinError{JoinError::Kind::Cancelled, kBlockingJobDropped}));
    auto got = co_await rx.recv();
    if (!got) co_return TaskResult<R>(err(JoinError{}));
    co_return std::move(*got);
  }

  // Queues a fire-and-forget job on the blocking pool; false when it was dropped unrun (after
  // shutdown, or when no thread can run it), before this returns.
  bool submit_blocking(std::function<void()> job) const;

  RuntimeMetrics metrics() const;
  // True once the runtime is shutting down: long background work on its pool stops early.
  bool shutting_down() const;

  // Makes this runtime current on the calling thread until the guard ends.
  class EnterGuard {
   public:
    explicit EnterGuard(detail::Core* core);
    ~EnterGuard();
    EnterGuard(const EnterGuard&) = delete;
    EnterGuard& operator=(const EnterGuard&) = delete;

   private:
    detail::Core* previous_;
  };
  [[nodiscard]] EnterGuard enter() const { return EnterGuard(core_.get()); }

  friend bool operator==(const RuntimeHandle& a, const RuntimeHandle& b) { return a.core_ == b.core_; }

 protected:
  explicit RuntimeHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;

 private:
  // True on a worker thread of this runtime.
  bool on_own_worker() const;
  // A new strand for a task of the runtime of `core` (see strand_on).
  static boost::asio::any_io_executor strand_of(detail::Core* core);

  // Counts a task alive from its spawn until its frame goes, however it goes: finished, dropped
  // unstarted, or dropped mid-wait. A raw core pointer: a frame never outlives its io_context's
  // core, and a strong reference from inside the queue would keep a shut-down runtime alive.
  class TaskCount {
   public:
    explicit TaskCount(detail::Core* core);
    TaskCount(TaskCount&& o) noexcept : core_(std::exchange(o.core_, nullptr)), started_(o.started_) {}
    TaskCount(const TaskCount&) = delete;
    TaskCount& operator=(const TaskCount&) = delete;
    TaskCount& operator=(TaskCount&&) = delete;
    ~TaskCount();
    void started();

   private:
    detail::Core* core_;
    bool started_ = false;
  };

  // Starts `task` on a new strand. From any thread but this runtime's own workers the start goes
  // to the io_context first, and only from a worker into the strand: a strand that queues the
  // task and then fails to schedule itself for want of memory would stay locked for good, the
  // task never run and its frames never destroyed. A start that cannot be queued queues nothing.
  template <class T>
  void launch(boost::asio::awaitable<T> task, std::shared_ptr<std::promise<T>> out) const {
    // Raw core pointers, as in TaskCount: the start may wait in the io_context's queue.
    auto start = [core = core_.get(), count = TaskCount(core_.get()), task = std::move(task),
                  out = std::move(out)]() mutable {
      auto done = [out](std::exception_ptr e) {
        if (e && out) out->set_exception(e);
      };
      boost::asio::co_spawn(strand_of(core), started_then<T>(std::move(count), std::move(task), std::move(out)),
                            std::move(done));
    };
    if (on_own_worker()) {
      start();
    } else {
      boost::asio::post(executor(), std::move(start));
    }
  }

  // co_spawn wants a default-constructible value, so the value goes into `out` (when
  // given) and the spawned coroutine itself yields nothing.
  template <class T>
  static boost::asio::awaitable<void> started_then(TaskCount count, boost::asio::awaitable<T> task,
                                                   std::shared_ptr<std::promise<T>> out) {
    count.started();
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      if (out) out->set_value();
    } else {
      auto v = co_await std::move(task);
      if (out) out->set_value(std::move(v));
    }
  }
};

class Runtime : public RuntimeHandle {
 public:
  // Starts the worker threads; an error text when the options or the system refuse.
  static Result<std::shared_ptr<Runtime>, std::string> create(RuntimeOptions options = {});

  // Stops the workers and the blocking pool and waits for their threads, except the
  // calling thread when it is one of them. Pending tasks are dropped.
  ~Runtime();
  void shutdown();

  RuntimeHandle handle() const { return static_cast<const RuntimeHandle&>(*this); }

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  explicit Runtime(std::shared_ptr<detail::Core> core) : RuntimeHandle(std::move(core)) {}
};

// Background work that one job does for all who ask (a cache's pass): queues `job` on the blocking
// pool of the runtime current on this thread, after `after` on a timer of that runtime, unless
// the job last queued through `queued` has not ended yet. `queued` clears once the job ends, run
// or dropped unrun, and `keep` (what owns `queued`, when that may go before the job) is held until
// then. False when nothing was queued: one is pending, no runtime is there, or memory ran out.
bool submit_blocking_once(std::atomic<bool>& queued, std::shared_ptr<void> keep, std::function<void()> job,
                          std::chrono::milliseconds after = {}) noexcept;

// A new strand for the executor `ex`: over the io_context's own executor when `ex` is one of the
// calling thread's runtime (a task's strand, say) or an io_context's executor, else over `ex`
// itself. From a worker such a strand schedules itself in place, taking no memory once a handler
// is queued on it: one that cannot be queued for want of memory leaves the strand free. Over a
// type-erased executor the strand takes memory to schedule itself after the handler is queued,
// and a failure there leaves it locked for good, with every later handler of the strand.
boost::asio::any_io_executor strand_on(const boost::asio::any_io_executor& ex);

}  // namespace quorvane::rt
