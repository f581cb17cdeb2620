#pragma once
// A scripted upstream for tests: each call takes the next step of its script (an answer or an
// error, optionally held until a gate opens, optionally moving a manual clock), and the fake
// counts calls and the peak number of calls in progress.
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/clock.h"
#include "proxy/upstream.h"

namespace quorvane::testing {

// A latch the test opens to let held calls finish. For single-threaded test executors.
class Gate {
 public:
  boost::asio::awaitable<void> wait() const {
    auto s = s_;
    if (s->open) co_return;
    if (!s->timer) s->timer.emplace(co_await boost::asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await s->timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  void open() const {
    s_->open = true;
    if (s_->timer) s_->timer->cancel();
  }

 private:
  struct State {
    bool open = false;
    std::optional<boost::asio::steady_timer> timer;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

inline proxy::QueryResponse answer(std::vector<std::pair<std::string, float>> hits) {
  proxy::QueryResponse r;
  for (auto& [content, score] : hits) {
    proxy::SearchResult s;
    s.id = content;
    s.content = content;
    s.score = score;
    s.upstream_id = "adapter-said";
    r.results.push_back(std::move(s));
  }
  r.generated_at = 1'700'000'000'000;
  return r;
}

struct Step {
  Result<proxy::QueryResponse, proxy::ProxyError> outcome = proxy::QueryResponse{};
  std::optional<Gate> gate;
  std::chrono::nanoseconds advance{0};  // moved on the fake's manual clock during the call
  bool throws = false;
  int yields = 0;  // times the call gives way to other tasks before it answers

  static Step ok(proxy::QueryResponse r) { return Step{std::move(r)}; }
  static Step fail(proxy::ProxyError e) { return Step{err(std::move(e))}; }
  Step held(Gate g) && {
    gate = std::move(g);
    return std::move(*this);
  }
  Step taking(std::chrono::nanoseconds d) && {
    advance = d;
    return std::move(*this);
  }
};

class FakeUpstream : public proxy::UpstreamAdapter {
 public:
  explicit FakeUpstream(Step fallback = Step::ok(answer({{"doc", 0.9f}})), std::shared_ptr<ManualClock> clock = nullptr)
      : fallback_(std::move(fallback)), clock_(std::move(clock)) {}

  void script(std::vector<Step> steps) {
    std::lock_guard lock(mu_);
    for (auto& s : steps) steps_.push_back(std::move(s));
  }
  // Answers each call no step is left for with `respond` of its request (a backend that answers
  // what it is asked), held until `gate` opens when one is given.
  void answer_by(std::function<Result<proxy::QueryResponse, proxy::ProxyError>(const proxy::ProxyRequest&)> respond,
                 std::optional<Gate> gate = std::nullopt) {
    std::lock_guard lock(mu_);
    respond_ = std::move(respond);
    respond_gate_ = std::move(gate);
  }

  boost::asio::awaitable<Result<proxy::QueryResponse, proxy::ProxyError>> search(
      const proxy::ProxyRequest& request) override {
    Step step = next(request);
    const auto now = in_flight_.fetch_add(1) + 1;
    auto peak = peak_.load();
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { n.fetch_sub(1); }
    } leave{in_flight_};
    if (step.gate) co_await step.gate->wait();
    for (int i = 0; i < step.yields; ++i) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    if (clock_ && step.advance.count() > 0) clock_->advance(step.advance);
    if (step.throws) throw std::runtime_error("adapter blew up");
    co_return step.outcome;
  }

  boost::asio::awaitable<Result<bool, proxy::ProxyError>> health_check() override { co_return true; }
  std::string_view base_url() const override { return "http://fake.invalid"; }
  std::chrono::seconds timeout() const override { return std::chrono::seconds(30); }
  proxy::AdapterDescription describe() const override { return {"generic", {}}; }
  proxy::QueryMode query_mode() const override { return proxy::QueryMode::TextNative; }
  void set_query_mode(proxy::QueryMode) override {}
  boost::asio::awaitable<proxy::SearchOutcome> search_vector(const proxy::ProxyRequest& request,
                                                             std::vector<float>) override {
    co_return co_await search(request);
  }
  boost::asio::awaitable<Result<proxy::QueryMode, proxy::ProxyError>> detect_query_mode() override {
    co_return proxy::QueryMode::TextNative;
  }

  int calls() const { return calls_.load(); }
  int peak() const { return peak_.load(); }
  int in_flight() const { return in_flight_.load(); }
  std::vector<proxy::ProxyRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  Step next(const proxy::ProxyRequest& request) {
    calls_.fetch_add(1);
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (steps_.empty()) {
      if (!respond_) return fallback_;
      Step made{respond_(request)};
      made.gate = respond_gate_;
      return made;
    }
    Step s = std::move(steps_.front());
    steps_.pop_front();
    return s;
  }

  mutable std::mutex mu_;
  std::deque<Step> steps_;
  std::vector<proxy::ProxyRequest> requests_;
  Step fallback_;
  std::function<Result<proxy::QueryResponse, proxy::ProxyError>(const proxy::ProxyRequest&)> respond_;
  std::optional<Gate> respond_gate_;
  std::shared_ptr<ManualClock> clock_;
  std::atomic<int> calls_{0}, in_flight_{0}, peak_{0};
};

}  // namespace quorvane::testing
