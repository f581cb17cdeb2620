#include "common/runtime/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "common/runtime/blocking_pool.h"
#include "common/runtime/sleep.h"
#include "common/runtime/waiter.h"

namespace quorvane::rt {
namespace detail {

// An io_context that can drop its pending handlers before it is destroyed: a runtime shut down
// gives back its tasks at once, even while handles to it are still held somewhere.
class Context : public boost::asio::io_context {
 public:
  using io_context::io_context;
  void drop_pending() { shutdown(); }
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(std::size_t workers, std::size_t max_blocking, ThreadStarter start_blocking)
      : ioc(static_cast<int>(workers)),
        guard(boost::asio::make_work_guard(ioc)),
        blocking(max_blocking, [this] { enter_thread(); }, [this] { return keepalive(); }, std::move(start_blocking)),
        num_workers(workers) {
    parked->set_context(&ioc);
  }

  // The handlers still parked in waiters go first, while the io_context they belong to exists.
  ~Core() { parked->close(); }

  void enter_thread();
  std::shared_ptr<void> keepalive() { return weak_from_this().lock(); }

  std::shared_ptr<ParkingLot> parked = std::make_shared<ParkingLot>();
  Context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  BlockingPool blocking;
  const std::size_t num_workers;
  std::atomic<std::int64_t> alive{0};
  std::atomic<std::int64_t> queued{0};

  std::mutex threads_m;
  std::vector<std::thread> workers;
  bool stopped = false;
};

namespace {
thread_local Core* tl_current = nullptr;
thread_local const Core* tl_worker = nullptr;  // the runtime this thread is a worker of
}  // namespace

void Core::enter_thread() { tl_current = this; }

bool on_worker_of(const ParkingLot* lot) { return tl_worker != nullptr && tl_worker->parked.get() == lot; }

std::shared_ptr<ParkingLot> current_parking(const boost::asio::any_io_executor& ex) {
  Core* core = tl_current;
  if (core == nullptr) return nullptr;
  // A handler of some other io_context is not this runtime's to destroy.
  if (&boost::asio::query(ex, boost::asio::execution::context) != &core->ioc) return nullptr;
  return core->parked;
}

}  // namespace detail

Result<std::size_t, std::string> default_worker_threads() {
  const char* env = std::getenv(kWorkerThreadsEnv);
  // Set to nothing (`QUORVANE_WORKER_THREADS=`) or to blanks counts as not set, as environment
  // settings usually do: a launcher that always exports the name may leave its value out.
  if (env != nullptr && std::string_view(env).find_first_not_of(" \t\n\r\v\f") == std::string_view::npos) {
    env = nullptr;
  }
  if (env != nullptr) {
    std::string_view text(env);
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n == 0 || n > 4096) {
      return err(std::string(kWorkerThreadsEnv) + " must be a whole number from 1 to 4096, got \"" +
                 std::string(text) + "\"");
    }
    return n;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned hc = std::thread::hardware_concurrency();
  return static_cast<std::size_t>(hc == 0 ? 1 : hc);
}

std::optional<RuntimeHandle> RuntimeHandle::current() {
  auto* core = detail::tl_current;
  if (core == nullptr) return std::nullopt;
  auto strong = core->weak_from_this().lock();
  if (!strong) return std::nullopt;
  return RuntimeHandle(std::move(strong));
}

bool RuntimeHandle::on_blocking_thread() { return detail::BlockingPool::on_pool_thread(); }

RuntimeHandle::executor_type RuntimeHandle::executor() const { return core_->ioc.get_executor(); }

bool RuntimeHandle::submit_blocking(std::function<void()> job) const {
  return core_->blocking.submit(std::move(job));
}

namespace {

// Goes with the job's last share, however the job ends: its captures first, then the flag.
struct Once {
  Once(std::atomic<bool>& q, std::shared_ptr<void> k, std::function<void()> j)
      : queued(q), keep(std::move(k)), job(std::move(j)) {}
  ~Once() {
    job = nullptr;
    queued.store(false, std::memory_order_release);
  }
  std::atomic<bool>& queued;
  std::shared_ptr<void> keep;
  std::function<void()> job;
};

// A timer of the runtime rather than a sleeping thread: a runtime shutting down drops the wait,
// and the job with it, instead of waiting for it.
boost::asio::awaitable<void> submit_later(std::shared_ptr<Once> once, std::chrono::milliseconds after) {
  co_await sleep_for(after);
  if (auto here = RuntimeHandle::current()) here->submit_blocking([once] { once->job(); });
}

}  // namespace

bool submit_blocking_once(std::atomic<bool>& queued, std::shared_ptr<void> keep, std::function<void()> job,
                          std::chrono::milliseconds after) noexcept {
  if (queued.exchange(true, std::memory_order_acq_rel)) return false;
  std::shared_ptr<Once> once;
  try {
    once = std::make_shared<Once>(queued, std::move(keep), std::move(job));
  } catch (...) {
    queued.store(false, std::memory_order_release);
    return false;
  }
  try {
    const auto runtime = RuntimeHandle::current();
    if (!runtime) return false;
    if (after.count() > 0) {
      runtime->spawn(submit_later(std::move(once), after));
      return true;
    }
    return runtime->submit_blocking([once] { once->job(); });
  } catch (...) {
    return false;  // `once` clears the flag as it goes
  }
}

RuntimeHandle::TaskCount::TaskCount(detail::Core* core) : core_(core) {
  core_->alive.fetch_add(1, std::memory_order_relaxed);
  core_->queued.fetch_add(1, std::memory_order_relaxed);
}

RuntimeHandle::TaskCount::~TaskCount() {
  if (core_ == nullptr) return;
  if (!started_) core_->queued.fetch_sub(1, std::memory_order_relaxed);
  core_->alive.fetch_sub(1, std::memory_order_relaxed);
}

void RuntimeHandle::TaskCount::started() {
  if (started_ || core_ == nullptr) return;
  started_ = true;
  core_->queued.fetch_sub(1, std::memory_order_relaxed);
}

bool RuntimeHandle::on_own_worker() const { return detail::tl_worker != nullptr && detail::tl_worker == core_.get(); }

boost::asio::any_io_executor RuntimeHandle::strand_of(detail::Core* core) {
  return boost::asio::make_strand(core->ioc.get_executor());
}

boost::asio::any_io_executor strand_on(const boost::asio::any_io_executor& ex) {
  if (const auto* io = ex.target<boost::asio::io_context::executor_type>()) return boost::asio::make_strand(*io);
  if (detail::Core* core = detail::tl_current;
      core != nullptr && &boost::asio::query(ex, boost::asio::execution::context) == &core->ioc) {
    return boost::asio::make_strand(core->ioc.get_executor());
  }
  return boost::asio::make_strand(ex);
}

bool RuntimeHandle::shutting_down() const {
  std::lock_guard lock(core_->threads_m);
  return core_->stopped;
}

RuntimeMetrics RuntimeHandle::metrics() const {
  RuntimeMetrics m;
  m.num_workers = core_->num_workers;
  m.num_alive_tasks = core_->alive.load(std::memory_order_relaxed);
  m.global_queue_depth = core_->queued.load(std::memory_order_relaxed);
  m.blocking_threads = core_->blocking.thread_count();
  std::lock_guard lock(core_->threads_m);
  if (core_->stopped) return m;
  for (auto& t : core_->workers) {
    clockid_t cid;
    timespec ts{};
    if (pthread_getcpuclockid(t.native_handle(), &cid) == 0 && clock_gettime(cid, &ts) == 0) {
      m.worker_total_busy_duration_ns +=
          static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
    }
  }
  return m;
}

RuntimeHandle::EnterGuard::EnterGuard(detail::Core* core) : previous_(detail::tl_current) {
  detail::tl_current = core;
}
RuntimeHandle::EnterGuard::~EnterGuard() { detail::tl_current = previous_; }

Result<std::shared_ptr<Runtime>, std::string> Runtime::create(RuntimeOptions options) {
  std::size_t workers = 0;
  if (options.worker_threads) {
    workers = *options.worker_threads == 0 ? 1 : *options.worker_threads;
  } else {
    auto n = default_worker_threads();
    if (!n) return err(std::move(n).error());
    workers = *n;
  }
  auto core = std::make_shared<detail::Core>(workers, options.max_blocking_threads,
                                             std::move(options.start_blocking_thread));
  std::shared_ptr<Runtime> rt(new Runtime(core));
  // First, while no worker runs to be stopped again. A pool thread holds the core: one started
  // for a runtime refused must be joined here, or the core would wait for it for good.
  for (std::size_t i = 0; i < std::min(options.min_blocking_threads, options.max_blocking_threads); ++i) {
    if (auto started = core->blocking.start_thread(); !started) {
      core->blocking.shutdown();
      std::lock_guard lock(core->threads_m);
      core->stopped = true;
      return err("cannot start a blocking thread: " + started.error());
    }
  }
  std::lock_guard lock(core->threads_m);
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      // Each worker holds the core so a worker left running by a shutdown from inside
      // itself never touches freed memory.
      core->workers.emplace_back([core] {
        core->enter_thread();
        detail::tl_worker = core.get();
        for (;;) {
          try {
            core->ioc.run();
            break;
          } catch (...) {
            // A handler's failure must not take the worker with it.
          }
        }
      });
    }
  } catch (const std::exception& e) {
    // A thread the system refuses, or no memory for one's state or its place in the list.
    core->ioc.stop();
    for (auto& t : core->workers) t.join();
    core->workers.clear();
    core->blocking.shutdown();
    core->stopped = true;
    return err(std::string("cannot start runtime worker: ") + e.what());
  }
  return rt;
}

void Runtime::shutdown() {
  if (!core_) return;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(core_->threads_m);
    if (core_->stopped) return;
    core_->stopped = true;
    workers.swap(core_->workers);
  }
  core_->guard.reset();
  core_->ioc.stop();
  const auto self = std::this_thread::get_id();
  bool from_inside = false;
  for (auto& t : workers) {
    if (t.get_id() == self) {
      t.detach();
      from_inside = true;
    } else {
      t.join();
    }
  }
  from_inside = core_->blocking.shutdown() || from_inside;
  // The tasks go now, parked or queued, with whatever their frames hold. From one of the
  // runtime's own threads a handler is still running: the core's end does it instead.
  if (!from_inside) {
    core_->parked->close();
    core_->ioc.drop_pending();
  }
}

Runtime::~Runtime() { shutdown(); }

}  // namespace quorvane::rt
