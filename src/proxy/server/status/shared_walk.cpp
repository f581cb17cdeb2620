#include "proxy/server/status/shared_walk.h"

#include <exception>
#include <utility>

#include "common/runtime/runtime.h"

namespace quorvane::server::status {

Answer over_budget_answer() {
  auto a = Answer::text("server busy\n", 503);
  a.over_budget = true;
  return a;
}

// The job that walks for a route. When the pool drops it unrun (the runtime shutting down),
// the requests waiting for it are let go, and the next request starts a runner of its own.
class SharedWalk::Runner {
 public:
  Runner(std::shared_ptr<SharedWalk> walk, AppState state, std::shared_ptr<BodyBudget> budget)
      : walk_(std::move(walk)), state_(std::move(state)), budget_(std::move(budget)) {}
  Runner(Runner&&) = default;
  ~Runner() {
    if (walk_ && !ran_) walk_->abandon();
  }

  void operator()() {
    ran_ = true;
    walk_->run(state_, budget_);
  }

 private:
  std::shared_ptr<SharedWalk> walk_;
  AppState state_;
  std::shared_ptr<BodyBudget> budget_;
  bool ran_ = false;
};

std::size_t SharedWalk::waiting() const {
  std::lock_guard lock(m_);
  return static_cast<std::size_t>(
      std::count_if(waiting_.begin(), waiting_.end(), [](const auto& tx) { return tx.receiver_alive(); }));
}

void SharedWalk::abandon() {
  std::vector<rt::OneShotSender<Result>> gone;
  {
    std::lock_guard lock(m_);
    gone.swap(waiting_);
    running_ = false;
  }
  // Dropped senders tell their receivers that no answer comes.
}

SharedWalk::SharedWalk(WalkFn fn)
    : fn_(fn),
      failed_(std::make_shared<const WalkAnswer>(WalkAnswer{Answer::text("the answer could not be written", 500)})) {}

SharedWalk::Result SharedWalk::walk_once(const AppState& state, const std::shared_ptr<BodyBudget>& budget) noexcept {
  walks_.fetch_add(1, std::memory_order_relaxed);
  try {
    auto walked = std::make_shared<WalkAnswer>();
    try {
      BodyCharge charge(budget.get());
      *walked = fn_(state, charge);
      auto& a = walked->answer;
      if (!a.over_budget && !charge.grow_to(a.body.size())) {
        walked->answer = over_budget_answer();
        walked->integrity_failures = 0;
      } else if (!a.over_budget) {
        // The body moves (never copied) into the shared string, whose bytes stay counted until
        // the last request answered with it lets it go. The charge hands them over only once
        // both allocations are made: should either fail, it still holds them and gives them back.
        struct GiveBack {
          std::shared_ptr<BodyBudget> budget;
          std::size_t kept = 0;
          void operator()(const std::string* s) const {
            delete s;
            if (budget && kept > 0) budget->give_back(kept);
          }
        };
        const auto size = a.body.size();
        std::shared_ptr<const std::string> text(new std::string(std::move(a.body)), GiveBack{budget});
        std::get_deleter<GiveBack>(text)->kept = charge.settle(size);
        a.body.clear();
        a.shared = std::move(text);
      }
    } catch (const std::exception& e) {
      *walked = WalkAnswer{Answer::text(e.what(), 500)};
    }
    return walked;
  } catch (...) {
    // Not even the reason could be kept: the answer made when the route was set up.
    return failed_;
  }
}

void SharedWalk::deliver(std::vector<rt::OneShotSender<Result>>& batch, Result result) noexcept {
  // The last request takes the runner's own reference: once answered, the requests alone
  // hold the body.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    try {
      if (i + 1 < batch.size()) {
        batch[i].send(result);
      } else {
        batch[i].send(std::move(result));
      }
    } catch (...) {
      // Whatever fails for one request (a wake-up that cannot be queued lets its task go inside
      // the runtime, without throwing), the others are still answered.
    }
  }
}

void SharedWalk::run(const AppState& state, const std::shared_ptr<BodyBudget>& budget) noexcept {
  for (;;) {
    std::vector<rt::OneShotSender<Result>> batch;
    {
      std::lock_guard lock(m_);
      if (waiting_.empty()) {
        running_ = false;
        return;
      }
      batch.swap(waiting_);
    }
    // Requests whose clients are gone need no walk.
    std::erase_if(batch, [](const auto& tx) { return !tx.receiver_alive(); });
    if (batch.empty()) continue;
    deliver(batch, walk_once(state, budget));
  }
}

boost::asio::awaitable<Answer> SharedWalk::answer(const AppState& state, std::shared_ptr<BodyBudget> budget) {
  auto [tx, rx] = rt::oneshot<Result>();
  bool start = false;
  {
    std::lock_guard lock(m_);
    waiting_.push_back(std::move(tx));
    start = !std::exchange(running_, true);
  }
  if (start) {
    Runner runner(shared_from_this(), state, budget);
    const auto rt = rt::RuntimeHandle::current();
    if (!rt) {
      runner();  // no runtime to hand the walk to: it runs here
    } else {
      // std::function wants a copyable job; the runner rides in a shared box. A job the pool
      // drops unrun, now or at its shutdown, takes the box with it: the runner's end lets the
      // waiting requests go and the route starts afresh for the next one.
      auto box = std::make_shared<Runner>(std::move(runner));
      (void)rt->submit_blocking([box] { (*box)(); });
    }
  }
  auto got = co_await rx.recv();
  // No answer came: the walk was dropped unrun (no thread could run it, or the runtime shut
  // down first), and its runner's end let this request go.
  if (!got) co_return Answer::text("no thread could run the walk\n", 503);
  if (!*got) co_return over_budget_answer();
  const WalkAnswer& walked = **got;
  if (walked.integrity_failures > 0 && state.metrics) state.metrics->integrity_failures.add(walked.integrity_failures);
  try {
    co_return walked.answer;
  } catch (const std::exception& e) {
    co_return Answer::text(e.what(), 500);
  }
}

}  // namespace quorvane::server::status
