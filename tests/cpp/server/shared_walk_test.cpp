// Requests for a cache walk route share one walk in flight: how many walks run, which walk
// answers which request, what each answered request adds to integrity_failures, and what a walk's
// body holds of the answer budget.
#include "proxy/server/status/shared_walk.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "common/runtime/cancellation_token.h"
#include "common/runtime/test_runtime.h"
#include "engine/answer_budget.h"
#include "proxy/server/status/routes.h"
#include "support/eventually.h"
#include "support/failing_allocations.h"
#include "support/fake_upstream.h"
#include "support/walk_gate.h"

namespace quorvane::server {
namespace {

using status::Answer;
using status::BodyCharge;
using status::SharedWalk;
using status::WalkAnswer;
using quorvane::testing::eventually;

AppState make_state() {
  auto made = build_app_state(config::ProxyConfig{}, [](const config::UpstreamEndpointConfig& e)
                                  -> Result<proxy::EntryRef, std::string> {
    return std::make_shared<proxy::UpstreamEntry>(e.id, std::make_shared<quorvane::testing::FakeUpstream>());
  });
  EXPECT_TRUE(made.ok());
  return std::move(made).value();
}

void store(const AppState& state, std::size_t i) {
  proxy::QueryResponse r;
  r.results.push_back({"doc" + std::to_string(i), 0.5f, "content of entry " + std::to_string(i), nullptr, {}});
  const auto text = "shared walk entry " + std::to_string(i);
  state.cache->insert(proxy::CacheKey::of_normalized(text), text, r, state.owner_name, "global");
}

using Gate = quorvane::testing::WalkGate;  // holds each walk until the test lets it through
Gate* gate = nullptr;

// Lets every walk through when the test ends, however it ends, before the runtime joins them.
struct GateScope {
  explicit GateScope(Gate& g) { gate = &g; }
  ~GateScope() {
    gate->open(1 << 30);
    gate = nullptr;
  }
};

constexpr std::uint64_t kDamaged = 2;  // what each gated walk reports as damaged entries

WalkAnswer gated_integrity(const AppState& state, BodyCharge& charge) {
  auto walked = cache::walk_cache_integrity(state, charge);
  walked.integrity_failures = kDamaged;
  gate->pass();
  return walked;
}

struct Answers {
  std::mutex m;
  std::vector<Answer> got;
  std::size_t done = 0;
  explicit Answers(std::size_t n) : got(n) {}
  std::size_t finished() {
    std::lock_guard lock(m);
    return done;
  }
};

boost::asio::awaitable<void> ask(std::shared_ptr<SharedWalk> walk, AppState state, std::shared_ptr<Answers> out,
                                 std::size_t slot) {
  std::shared_ptr<status::BodyBudget> no_budget;
  auto a = co_await walk->answer(state, no_budget);
  std::lock_guard lock(out->m);
  out->got[slot] = std::move(a);
  ++out->done;
}

std::uint64_t total_of(const Answer& a) { return nlohmann::json::parse(a.text())["total"].get<std::uint64_t>(); }

TEST(SharedWalk, RequestsArrivingDuringAWalkShareTheNextOneWhichSeesWhatWasStoredBeforeThey) {
  Gate g;
  auto rt = rt::test_support::make_runtime(2);
  GateScope scope(g);
  const auto state = make_state();
  auto walk = std::make_shared<SharedWalk>(&gated_integrity);
  constexpr std::size_t kLate = 20;
  auto answers = std::make_shared<Answers>(1 + kLate);

  store(state, 0);
  rt->spawn(ask(walk, state, answers, 0));
  ASSERT_TRUE(eventually([&] { return g.started_walks() == 1; }));
  // Stored after the first walk began and before these requests asked: each must count it.
  store(state, 1);
  for (std::size_t i = 1; i <= kLate; ++i) rt->spawn(ask(walk, state, answers, i));
  ASSERT_TRUE(eventually([&] { return walk->waiting() == kLate; }));
  g.open(1);
  ASSERT_TRUE(eventually([&] { return g.started_walks() == 2; }));
  g.open(2);
  ASSERT_TRUE(eventually([&] { return answers->finished() == 1 + kLate; }));

  EXPECT_EQ(walk->walks(), 2u);
  EXPECT_EQ(g.started_walks(), 2);
  EXPECT_EQ(total_of(answers->got[0]), 1u);
  std::set<const std::string*> bodies;
  for (std::size_t i = 1; i <= kLate; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers->got[i].status, 200u);
    EXPECT_EQ(total_of(answers->got[i]), 2u) << "answered by a walk begun before it asked";
    bodies.insert(answers->got[i].shared.get());
  }
  EXPECT_EQ(bodies.size(), 1u) << "the requests sharing a walk got copies of its body";
  // Once per damaged entry on every call: each answered request adds what its walk found.
  EXPECT_EQ(state.metrics->integrity_failures.get(), kDamaged * (1 + kLate));
}

TEST(SharedWalk, RequestsWhoseWaitEndsBeforeTheirWalkCostNoWalk) {
  Gate g;
  auto rt = rt::test_support::make_runtime(2);
  GateScope scope(g);
  const auto state = make_state();
  auto walk = std::make_shared<SharedWalk>(&gated_integrity);
  auto answers = std::make_shared<Answers>(1);
  rt->spawn(ask(walk, state, answers, 0));
  ASSERT_TRUE(eventually([&] { return g.started_walks() == 1; }));
  // Requests that go away while the first walk runs: their waits end with their tasks.
  rt::CancellationToken gone;
  std::atomic<int> ended{0};
  constexpr int kGone = 5;
  for (int i = 0; i < kGone; ++i) {
    rt->spawn([](std::shared_ptr<SharedWalk> w, AppState s, rt::CancellationToken t,
                 std::atomic<int>* ended) -> boost::asio::awaitable<void> {
      std::shared_ptr<status::BodyBudget> no_budget;
      auto wait = w->answer(s, no_budget);
      auto got = co_await rt::until_cancelled(t, std::move(wait));
      EXPECT_FALSE(got.has_value());
      ended->fetch_add(1);
    }(walk, state, gone, &ended));
  }
  ASSERT_TRUE(eventually([&] { return walk->waiting() == kGone; }));
  gone.cancel();
  ASSERT_TRUE(eventually([&] { return ended.load() == kGone; }));
  g.open(1000);
  ASSERT_TRUE(eventually([&] { return answers->finished() == 1 && walk->waiting() == 0; }));
  EXPECT_EQ(walk->walks(), 1u) << "a walk ran for requests already gone";
  // The route still walks for the next request.
  auto more = std::make_shared<Answers>(1);
  rt->spawn(ask(walk, state, more, 0));
  ASSERT_TRUE(eventually([&] { return more->finished() == 1; }));
  EXPECT_EQ(walk->walks(), 2u);
}

// The server's budget, with the most it ever held.
class WatchedBudget : public status::BodyBudget {
 public:
  WatchedBudget(std::size_t total, std::size_t reserve) : inner_(total, reserve) {}
  bool try_grow(std::size_t bytes, std::size_t held) override {
    if (!inner_.try_grow(bytes, held)) return false;
    peak_ = std::max(peak_.load(), inner_.in_use());
    return true;
  }
  void give_back(std::size_t bytes) override { inner_.give_back(bytes); }
  std::size_t room() const override { return inner_.room(); }
  std::size_t in_use() const { return inner_.in_use(); }
  std::size_t peak() const { return peak_; }

 private:
  engine::AnswerBudget inner_;
  std::atomic<std::size_t> peak_{0};
};

TEST(SharedWalk, EntriesBodyIsBuiltWithinTheAnswerBudgetAndHeldUntilItsLastRequestLetsItGo) {
  auto rt = rt::test_support::make_runtime(2);
  const auto state = make_state();
  for (std::size_t i = 0; i < 400; ++i) store(state, i);
  const auto whole = cache::serve_cache_entries(state).body;
  ASSERT_GT(whole.size(), 64u << 10);
  struct Case {
    const char* what;
    std::size_t total;
    bool refused;
  };
  const Case cases[] = {
      {"the budget takes the body", 4u << 20, false},
      {"the body passes the budget", 32u << 10, true},
      {"the entries alone pass the budget", 16u << 10, true},
      {"the body passes the budget by little", whole.size() - 1024, true},
      {"the body fits the budget exactly", whole.size(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto budget = std::make_shared<WatchedBudget>(c.total, 4u << 10);
    auto walk = std::make_shared<SharedWalk>(&cache::walk_cache_entries);
    std::shared_ptr<status::BodyBudget> as_budget = budget;
    auto a = rt->block_on(walk->answer(state, as_budget));
    EXPECT_LE(budget->peak(), c.total) << "the body was built past the budget";
    if (c.refused) {
      EXPECT_TRUE(a.over_budget);
      EXPECT_EQ(a.status, 503u);
      EXPECT_EQ(budget->in_use(), 0u) << "the abandoned body's bytes were kept";
      continue;
    }
    EXPECT_FALSE(a.over_budget);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.text(), whole) << "the shared answer differs from the route's own";
    EXPECT_EQ(budget->in_use(), whole.size()) << "the shared body is not counted once, exactly";
    auto second = a;  // another request answered with the same body
    a = Answer{};
    EXPECT_EQ(budget->in_use(), whole.size());
    second = Answer{};
    EXPECT_EQ(budget->in_use(), 0u);
  }
  rt->shutdown();
}

TEST(SharedWalk, AWalkDroppedUnrunLetsItsRequestsGoAndTheRouteWalksOnForTheNext) {
  enum class How { NoThreadStarts, RuntimeShutsDownFirst };
  const std::pair<How, const char*> cases[] = {
      {How::NoThreadStarts, "no blocking thread can be started for the walk"},
      {How::RuntimeShutsDownFirst, "the runtime shuts down while the walk waits for a thread"},
  };
  for (const auto& [how, what] : cases) {
    SCOPED_TRACE(what);
    const auto state = make_state();
    auto walk = std::make_shared<SharedWalk>(&cache::walk_cache_integrity);
    auto first = std::make_shared<Answers>(1);
    if (how == How::NoThreadStarts) {
      rt::RuntimeOptions o;
      o.worker_threads = 1;
      o.start_blocking_thread = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      };
      auto rt = std::move(rt::Runtime::create(o)).value();
      rt->spawn(ask(walk, state, first, 0));
      ASSERT_TRUE(eventually([&] { return first->finished() == 1; })) << "the request waits for a walk no thread runs";
      EXPECT_EQ(first->got[0].status, 503u);
      EXPECT_EQ(first->got[0].text(), "no thread could run the walk\n");
    } else {
      rt::RuntimeOptions o;
      o.worker_threads = 1;
      o.max_blocking_threads = 1;
      auto rt = std::move(rt::Runtime::create(o)).value();
      // The pool's one thread is kept busy, so the walk's job waits in the queue.
      std::atomic<bool> released{false};
      ASSERT_TRUE(rt->submit_blocking([&] {
        while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }));
      rt->spawn(ask(walk, state, first, 0));
      ASSERT_TRUE(eventually([&] { return walk->waiting() == 1; }));
      // The shutdown drops the queued walk before it waits for the busy thread, which is let go
      // (before the shutdown is joined) however the case ends.
      std::jthread closer([&] { rt->shutdown(); });
      struct Release {
        std::atomic<bool>& released;
        ~Release() { released = true; }
      };
      const Release release{released};
      EXPECT_TRUE(eventually([&] { return walk->waiting() == 0; })) << "the dropped walk left its request waiting";
    }
    // A later request, on another runtime, gets a walk of its own.
    auto rt = rt::test_support::make_runtime(1);
    auto next = std::make_shared<Answers>(1);
    rt->spawn(ask(walk, state, next, 0));
    ASSERT_TRUE(eventually([&] { return next->finished() == 1; })) << "the route stayed walking";
    EXPECT_EQ(next->got[0].status, 200u);
    EXPECT_EQ(walk->walks(), 1u);
  }
}

// Set by the test: the walk fails one allocation of its thread this many allocations after its
// body is built (0: the first one after it).
std::atomic<long> failing_step{-1};

WalkAnswer entries_then_failing(const AppState& state, BodyCharge& charge) {
  auto walked = cache::walk_cache_entries(state, charge);
  if (const auto step = failing_step.exchange(-1); step >= 0) quorvane::testing::fail_one_allocation(step);
  return walked;
}

TEST(SharedWalk, ABodyThatCannotBeSharedGivesItsBytesBackToTheBudget) {
  // Past the body, a walk allocates twice to share it: the string that takes it over, then the
  // count of its holders. Either failing answers 500, and the body's bytes go back.
  auto rt = rt::test_support::make_runtime(2);
  const auto state = make_state();
  for (std::size_t i = 0; i < 100; ++i) store(state, i);
  for (const long step : {0L, 1L}) {
    SCOPED_TRACE("the allocation failing: " + std::to_string(step));
    auto budget = std::make_shared<WatchedBudget>(4u << 20, 4u << 10);
    auto walk = std::make_shared<SharedWalk>(&entries_then_failing);
    std::shared_ptr<status::BodyBudget> as_budget = budget;
    const auto failed_before = quorvane::testing::failed_allocations();
    failing_step = step;
    auto a = rt->block_on(walk->answer(state, as_budget));
    ASSERT_EQ(quorvane::testing::failed_allocations(), failed_before + 1) << "no allocation failed in the walk";
    EXPECT_EQ(a.status, 500u) << a.text();
    a = Answer{};
    EXPECT_EQ(budget->in_use(), 0u) << "the body's bytes never went back to the budget";
  }
  rt->shutdown();
}

}  // namespace
}  // namespace quorvane::server
