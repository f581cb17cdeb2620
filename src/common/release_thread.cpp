#include "common/release_thread.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace quorvane {
namespace {

constexpr std::int64_t kNs = 1'000'000'000;
// A start the system refused is tried again no sooner than this: frees go on meanwhile, and each
// would otherwise pay for a refused thread.
constexpr std::int64_t kRetryAfterNs = 100'000'000;
constexpr std::int64_t kLeastRestNs = std::chrono::nanoseconds(ReleaseThread::kLeastRest).count();
// The release reads and writes only what it was made for; a small stack keeps the thread within
// a tight address-space limit.
constexpr std::size_t kStack = std::size_t{256} << 10;

std::int64_t now_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kNs + ts.tv_nsec;
}

// Sleeps while `word` holds `seen`, for `ns` at most.
void sleep_on(std::atomic<std::uint32_t>& word, std::uint32_t seen, std::int64_t ns) noexcept {
  if (ns <= 0) return;
  const timespec rel{static_cast<time_t>(ns / kNs), static_cast<long>(ns % kNs)};
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, &rel, nullptr, 0);
}

std::atomic<ReleaseThread*> g_all{nullptr};

}  // namespace

ReleaseThread::ReleaseThread(Release release, Pacing pacing, Seams seams)
    : release_(release), pacing_(pacing), seams_(seams) {
  // Registered by the first one made, before any of these can have a thread, and before the fork
  // handler of whoever made it, which may resume its thread in a child.
  [[maybe_unused]] static const bool fork_watched =
      ::pthread_atfork(nullptr, nullptr, &ReleaseThread::in_child_after_fork) == 0;
  next_ = g_all.load(std::memory_order_relaxed);
  while (!g_all.compare_exchange_weak(next_, this, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

// Only the thread that forked lives on in the child: every thread of these is gone, and so is
// every holder. A release cut short by the fork is owed again.
void ReleaseThread::in_child_after_fork() noexcept {
  for (ReleaseThread* r = g_all.load(std::memory_order_acquire); r != nullptr; r = r->next_) {
    r->running_.store(false, std::memory_order_relaxed);
    r->holders_.store(0, std::memory_order_relaxed);
    if (r->releasing_.exchange(false, std::memory_order_relaxed) && !r->pending_.exchange(true, std::memory_order_relaxed))
      r->pending_at_.store(now_ns(), std::memory_order_relaxed);
  }
}

void ReleaseThread::resume_after_fork() noexcept {
  if (pending_.load(std::memory_order_seq_cst)) start();
}

void ReleaseThread::hold() noexcept { holders_.fetch_add(1, std::memory_order_seq_cst); }

void ReleaseThread::let_go() noexcept {
  if (holders_.fetch_sub(1, std::memory_order_seq_cst) == 1) wake();
}

void ReleaseThread::note(std::size_t bytes) noexcept {
  const std::size_t total = noted_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  bool due = total >= pacing_.at_once && total - bytes < pacing_.at_once;
  if (!pending_.load(std::memory_order_relaxed) && !pending_.exchange(true, std::memory_order_seq_cst)) {
    pending_at_.store(now_ns(), std::memory_order_relaxed);
    due = true;
  }
  // Read after `pending_` was set, as the thread that ends clears `running_` before it reads
  // `pending_`: one of the two sees the other, so nothing noted is left without a thread.
  if (!running_.load(std::memory_order_seq_cst)) {
    start();
  } else if (due) {
    wake();
  }
}

void ReleaseThread::wake() noexcept {
  seq_.fetch_add(1, std::memory_order_release);
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&seq_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void ReleaseThread::start() noexcept {
  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true, std::memory_order_seq_cst)) {
    wake();  // one was started meanwhile: it may be asleep already
    return;
  }
  const std::int64_t now = now_ns();
  const std::int64_t refused = refused_at_.load(std::memory_order_relaxed);
  if (refused != 0 && now - refused < kRetryAfterNs) {
    running_.store(false, std::memory_order_seq_cst);
    return;
  }
  auto refuse = [&] {
    refused_at_.store(now, std::memory_order_relaxed);
    running_.store(false, std::memory_order_seq_cst);
  };
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return refuse();
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, std::max<std::size_t>(kStack, static_cast<std::size_t>(PTHREAD_STACK_MIN)));
  // The thread takes no signal: those of the program go to its own threads.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread;
  const int failed = seams_.create(&thread, &attr, &ReleaseThread::thread_main, this);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::pthread_attr_destroy(&attr);
  if (failed != 0) return refuse();
  started_.fetch_add(1, std::memory_order_relaxed);
}

void* ReleaseThread::thread_main(void* self) noexcept {
  // Named, so that a look at the process's threads (top -H, py-spy, a test counting what a runtime
  // started) tells it from the program's own.
  (void)::pthread_setname_np(::pthread_self(), "qv-release");
  static_cast<ReleaseThread*>(self)->run();
  return nullptr;
}

void ReleaseThread::run() noexcept {
  const std::int64_t delay = std::chrono::nanoseconds(pacing_.delay).count();
  const std::int64_t linger = std::chrono::nanoseconds(pacing_.linger).count();
  std::int64_t idle_since = now_ns();
  for (;;) {
    const std::uint32_t seen = seq_.load(std::memory_order_acquire);
    const std::int64_t now = now_ns();
    if (!pending_.load(std::memory_order_seq_cst)) {
      if (holders_.load(std::memory_order_seq_cst) > 0 && now - idle_since < linger) {
        sleep_on(seq_, seen, idle_since + linger - now);
        continue;
      }
      if (seams_.ending != nullptr) seams_.ending();
      running_.store(false, std::memory_order_seq_cst);
      // A note that came just now either saw `running_` cleared and starts a thread itself, or
      // set `pending_` before it was read here, and this thread stays.
      if (!pending_.load(std::memory_order_seq_cst)) return;
      bool idle = false;
      if (!running_.compare_exchange_strong(idle, true, std::memory_order_seq_cst)) return;
      continue;
    }
    // Past `at_once` bytes a release need not wait out the delay, but it follows the last one no
    // sooner than the delay: under steady churn what is freed is taken again at once, and giving it
    // back more often only has it faulted in anew.
    std::int64_t due = pending_at_.load(std::memory_order_relaxed) + delay;
    const std::size_t noted = noted_.load(std::memory_order_relaxed);
    if (noted >= pacing_.at_once) due = std::min(due, last_end_ + delay);
    // What a release left at its bound is already owed: the rest is given back after a rest, frees
    // noted since it began or not (those go back with it; waiting out the delay for them would have
    // the rest wait a delay a run, while another thread frees now and then).
    if (more_at_ != 0) due = std::min(due, more_at_);
    if (now < due) {
      sleep_on(seq_, seen, due - now);
      continue;
    }
    // What is noted from here on counts towards the next run.
    pending_.store(false, std::memory_order_seq_cst);
    noted_.store(0, std::memory_order_relaxed);
    releasing_.store(true, std::memory_order_relaxed);
    const Left left = release_();
    const std::int64_t end = now_ns();
    // The thread rests at least as long as the run took: while a release goes on in runs, the
    // locks it takes are free at least half the time.
    more_at_ = left == Left::More ? end + std::max(end - now, kLeastRestNs) : 0;
    // What the release kept back or left is owed a run of its own, as if noted now. Recorded before
    // the thread stops counting as releasing: a child forked in between finds one or the other, and
    // owes the rest either way.
    if (left != Left::Nothing && !pending_.load(std::memory_order_relaxed) &&
        !pending_.exchange(true, std::memory_order_seq_cst)) {
      pending_at_.store(end, std::memory_order_relaxed);
    }
    releasing_.store(false, std::memory_order_release);
    if (seams_.released != nullptr) seams_.released();
    releases_.fetch_add(1, std::memory_order_relaxed);
    idle_since = last_end_ = end;
  }
}

ReleaseThread::Counts ReleaseThread::counts() const {
  return {releases_.load(std::memory_order_relaxed), started_.load(std::memory_order_relaxed)};
}

}  // namespace quorvane
