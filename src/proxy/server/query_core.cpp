#include "proxy/server/query_core.h"

#include <algorithm>
#include <exception>

#include "common/runtime/sleep.h"
#include "common/unicode.h"
#include "proxy/pool_call.h"
#include "proxy/top_k.h"
#include "proxy/validation.h"

// GCC 12 reports moved-from variant alternatives inside coroutine frames as possibly
// uninitialised; the payload is always constructed before it is read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace quorvane::server::query_core {

namespace asio = boost::asio;
using proxy::CacheStatus;
using proxy::MissReason;
using proxy::ProxyError;
using proxy::QueryResponse;

namespace {

constexpr std::size_t kMaxQueryBytes = 10000;
constexpr std::uint64_t kMaxTopK = 1000;

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return d.count() > 0 ? static_cast<std::uint64_t>(d.count() / 1'000'000) : 0;
}

std::uint64_t whole_us(std::chrono::nanoseconds d) {
  return d.count() > 0 ? static_cast<std::uint64_t>(d.count() / 1'000) : 0;
}

// Finishes the request in the in-flight registry exactly once, also when the road is dropped
// or fails by an exception.
class Registration {
 public:
  Registration(std::shared_ptr<ActiveRequestRegistry> reg, std::string id) : reg_(std::move(reg)), id_(std::move(id)) {}
  // A request that is never listed as in flight; finishing only counts it.
  static Registration unlisted(const std::shared_ptr<ActiveRequestRegistry>& reg) {
    Registration r(nullptr, {});
    r.unlisted_ = reg.get();
    return r;
  }
  Registration(Registration&& o) noexcept
      : reg_(std::move(o.reg_)), id_(std::move(o.id_)), unlisted_(std::exchange(o.unlisted_, nullptr)) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { finish(); }
  void finish() {
    if (reg_) std::exchange(reg_, nullptr)->finish(id_);
    if (unlisted_) std::exchange(unlisted_, nullptr)->finish_unlisted();
  }

 private:
  std::shared_ptr<ActiveRequestRegistry> reg_;
  std::string id_;
  ActiveRequestRegistry* unlisted_ = nullptr;  // the state outlives the call that uses it
};

// The working state of one road: its start, counters and how it ends.
struct Road {
  const AppState& s;
  SteadyTime start;
  Registration reg;

  std::chrono::nanoseconds elapsed() const { return s.clock->now() - start; }
  void record_latency() const { s.metrics->record_latency(elapsed()); }

  QueryOutcome make(std::uint16_t status, CacheStatus cs, decltype(QueryOutcome::payload) payload,
                    std::size_t shown = SIZE_MAX) {
    reg.finish();
    return QueryOutcome{status, whole_ms(elapsed()), cs, std::move(payload), shown};
  }
  // An outcome whose elapsed time the caller has just taken.
  QueryOutcome make_at(std::chrono::nanoseconds elapsed, CacheStatus cs, CacheStore::EntryPtr e, std::size_t shown) {
    reg.finish();
    return QueryOutcome{200, whole_ms(elapsed), cs, std::move(e), shown};
  }
  QueryOutcome entry(CacheStore::EntryPtr e, CacheStatus cs, std::size_t shown) {
    return make(200, cs, std::move(e), shown);
  }
  // An entry served whatever it answers (frozen, or with no backend to ask), cut to `asked`.
  QueryOutcome entry_for(CacheStore::EntryPtr e, CacheStatus cs, std::optional<std::uint64_t> asked) {
    const std::size_t shown = top_k::shown(e->fetched(), asked);
    return make(200, cs, std::move(e), shown);
  }
  QueryOutcome shared(QueryOutcome::SharedResponse r, std::size_t shown) {
    const CacheStatus cs = r->cache_status;
    return make(200, cs, std::move(r), shown);
  }
  QueryOutcome status(std::uint16_t code) { return make(code, CacheStatus::Miss, QueryResponse{}); }
};

// The results of an entry a query asking `asked` is shown as a hit: nullopt when it does not
// answer the query, which then goes to the backend as a miss, fresh entry or stale.
std::optional<std::size_t> hit_shown(const CacheEntry& e, std::optional<std::uint64_t> asked) {
  const top_k::Fetched f = e.fetched();
  if (!top_k::answers(f, asked)) return std::nullopt;
  return top_k::shown(f, asked);
}

// The steps every road takes before its cache probe; execute_query and the inline fresh-hit
// path both go through them, so a hit is counted the same way on either.

// Asks for the counters rather than the details: the same lookup without copying the texts.
bool context_known(const AppState& s, const std::string& name) { return s.contexts->counters(name).has_value(); }

bool agent_allows(const std::optional<CallingAgent>& agent, std::string_view context) {
  return !agent || std::find(agent->allowed_contexts.begin(), agent->allowed_contexts.end(), context) !=
                       agent->allowed_contexts.end();
}

Road begin_road(const AppState& s, SteadyTime start, const proxy::ProxyRequest& request) {
  const auto now_ms = s.clock->unix_millis();
  s.active_requests->register_request(request.request_id, request.query, request.source,
                                      now_ms > 0 ? static_cast<std::uint64_t>(now_ms) : 0);
  return Road{s, start, Registration(s.active_requests, request.request_id)};
}

// `context` is the request's context when the caller has it at hand, else it is looked up by
// name. One reading of the clock serves the latency, the query statistics and took_ms.
QueryOutcome serve_fresh(Road& road, std::string_view query, std::string_view context_name, ContextEntry* context,
                         CacheStore::EntryPtr e, std::size_t shown) {
  auto& m = *road.s.metrics;
  m.requests_total.add();
  m.cache_hits.add();
  if (context != nullptr) {
    ContextRegistry::count_hit(*context);
  } else {
    road.s.contexts->record_hit(context_name);
  }
  const std::chrono::nanoseconds elapsed = road.elapsed();
  m.record_latency(elapsed);
  road.s.query_stats->record(query, true, elapsed);
  return road.make_at(elapsed, CacheStatus::Hit, std::move(e), shown);
}

// A follower's answer: the flight's answer cut to its own top_k, which the flight covers (or a
// frozen one, served whatever it holds); after a failure, or a leader that ended without an
// outcome (its road dropped), what the cache holds of any age, whether or not it asked to skip the
// cache, else 502.
QueryOutcome follow(Road& road, const proxy::CacheKey& key, std::optional<std::uint64_t> asked,
                    const std::optional<proxy::FlightOutcome>& outcome) {
  road.record_latency();
  if (outcome && outcome->ok()) return road.shared(outcome->response(), top_k::shown(outcome->fetched(), asked));
  if (auto e = road.s.cache->get(key)) {
    road.s.metrics->requests_total.add();
    road.s.metrics->cache_frozen.add();
    return road.entry_for(std::move(e), CacheStatus::Frozen, asked);
  }
  return road.status(502);
}

// Whether the outcome of the flight before does for every road waiting for the next one, which
// would ask for `sent`: a failure or a frozen answer (the backend failed; they are answered as its
// own followers are), or an answer that holds every ask up to `sent`.
bool hands_on(const proxy::FlightOutcome& before, std::optional<std::uint64_t> sent) {
  if (!before.ok()) return true;
  return before.response()->cache_status == CacheStatus::Frozen || top_k::answers(before.fetched(), sent);
}

// One attempt: the pool or the cascade, under a permit of the global connection limit.
asio::awaitable<Result<QueryResponse, ProxyError>> attempt(const AppState& s, const proxy::ProxyRequest& request) {
  auto permit = s.global_connections->try_acquire();
  if (!permit) co_return err(ProxyError::unavailable("Global connection limit reached"));
  try {
    if (s.cascade) {
      auto run = co_await proxy::cascade::run_cascade(s.cascade, request);
      if (run.failed()) co_return err(ProxyError::unavailable("All upstreams failed in cascade"));
      QueryResponse answer;
      answer.results = std::move(run.results);
      answer.took_ms = run.elapsed_ms;
      answer.generated_at.reset();
      co_return answer;
    }
    co_return co_await proxy::query_pool(s.pool, request);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // the road itself is being cancelled
    co_return err(ProxyError::network(e.what()));
  } catch (const std::exception& e) {
    // A broken adapter must not take the road down with it: count it as a failed attempt.
    co_return err(ProxyError::network(e.what()));
  }
}

// Per byte: refused as a control character (NUL and every byte below 0x20 but tab, line feed and
// carriage return), or not ASCII White_Space.
constexpr std::uint8_t kRefused = 1, kNotSpace = 2;
struct ByteClasses {
  std::uint8_t of[256];
  constexpr ByteClasses() : of() {
    for (int c = 0; c < 256; ++c) {
      const bool space = c == ' ' || (c >= 0x09 && c <= 0x0D);
      of[c] = static_cast<std::uint8_t>((c < 0x20 && c != '\t' && c != '\n' && c != '\r' ? kRefused : 0) |
                                        (space ? 0 : kNotSpace));
    }
  }
};
constexpr ByteClasses kBytes;

bool top_k_is_valid(std::optional<std::uint64_t> top_k) { return !(top_k && *top_k > kMaxTopK); }

}  // namespace

bool query_text_is_valid(std::string_view q) {
  if (q.size() > kMaxQueryBytes) return false;
  std::uint8_t seen = 0;
  unsigned char high = 0;
  for (const char c : q) {
    const auto b = static_cast<unsigned char>(c);
    seen |= kBytes.of[b];
    high |= b;
  }
  if (seen & kRefused) return false;
  // A byte that is not ASCII White_Space is either other ASCII, so the text is not blank, or the
  // start of a character above ASCII, which only the White_Space property can judge.
  if (!(high & 0x80)) return (seen & kNotSpace) != 0;
  return !unicode::trim(q).empty();
}

bool request_is_valid(const proxy::ProxyRequest& request) {
  return query_text_is_valid(request.query) && top_k_is_valid(request.top_k);
}

asio::awaitable<QueryOutcome> execute_query(proxy::ProxyRequest request, const AppState& s,
                                            std::optional<CallingAgent> agent, bool skip_cache) {
  auto& m = *s.metrics;
  const SteadyTime start = s.clock->now();

  // 1. Validate.
  if (!request_is_valid(request)) {
    m.validation_errors.add();
    co_return QueryOutcome{400, whole_ms(s.clock->now() - start), CacheStatus::Miss, QueryResponse{}};
  }

  // 2. Register.
  Road road = begin_road(s, start, request);

  // 3. Context: unknown names are created and selected; a refusal does not stop the query.
  if (!context_known(s, request.context)) (void)s.contexts->switch_to(request.context);

  // 4. Agent access.
  if (!agent_allows(agent, request.context)) co_return road.status(403);

  // 5. Key. Its text, which the entry keeps as its label, is built only to be stored: a long
  // context would otherwise be held twice for as long as the backend takes.
  const proxy::CacheKey key = proxy::CacheKey::of_query(request.context, request.query);

  // 6. Cache probe. An entry that holds fewer results than this query asks for, where the backend
  // may have more, does not answer it: the query misses, and its answer replaces the entry.
  const std::optional<std::uint64_t> asked = request.top_k;
  MissReason reason = MissReason::NotInCache;
  if (!skip_cache) {
    switch (s.cache->freshness(key)) {
      case Freshness::Fresh:
        if (auto e = s.cache->get(key)) {
          if (const auto shown = hit_shown(*e, asked))
            co_return serve_fresh(road, request.query, request.context, nullptr, std::move(e), *shown);
        }
        break;
      case Freshness::Stale:
        if (auto e = s.cache->get(key)) {
          if (const auto shown = hit_shown(*e, asked)) {
            m.requests_total.add();
            m.cache_stale.add();
            road.record_latency();
            s.query_stats->record(request.query, true, road.elapsed());
            co_return road.entry(std::move(e), CacheStatus::Stale, *shown);
          }
        }
        break;
      case Freshness::Expired:
        reason = MissReason::Expired;
        break;
      case Freshness::Absent:
        break;
    }
  }

  // 7. Upstream presence.
  if (!s.cascade && !s.pool) {
    if (auto e = s.cache->get(key)) co_return road.entry_for(std::move(e), CacheStatus::Hit, asked);
    m.requests_total.add();
    m.cache_misses.add();
    m.miss_counter(reason).add();
    co_return road.status(503);
  }

  // 8. Breaker gate.
  s.breaker->refresh_state();
  if (s.breaker->state() == proxy::CircuitState::Open) {
    s.breaker->add_tripped();
    auto e = s.cache->get(key);
    m.requests_total.add();
    if (e) {
      m.cache_frozen.add();
      co_return road.entry_for(std::move(e), CacheStatus::Frozen, asked);
    }
    m.cache_misses.add();
    m.miss_circuit_open.add();
    co_return road.status(503);
  }

  // 9. Coalescing. A road follows the flight in the air when what that flight asks covers its own
  // top_k, and otherwise waits for the next flight, which asks for the largest top_k of the roads
  // waiting for it: each road is answered by the first or the second flight, whatever it asked.
  auto joined = s.coalescer->join(key, asked);
  if (joined.follower) {
    m.coalesced_requests.add();
    auto outcome = co_await proxy::Coalescer::wait(std::move(*joined.follower));
    co_return follow(road, key, asked, outcome);
  }
  proxy::Coalescer::Flight flight = std::move(*joined.leader);
  if (joined.after) {
    // Leading the next flight: it takes off once the flight in the air has ended. Should that
    // flight's outcome already do for every road waiting for this one (the backend failed, or had
    // no more than it gave), it is handed on, and this road asks nothing either.
    auto before = co_await proxy::Coalescer::wait(std::move(*joined.after));
    request.top_k = s.coalescer->takeoff(flight, asked);
    if (before && hands_on(*before, request.top_k)) {
      flight.complete(*before);
      m.coalesced_requests.add();
      co_return follow(road, key, asked, before);
    }
  }
  // The leader: it asks the upstream and hands its outcome to the followers.
  m.upstream_requests.add();

  // 10. Attempt loop.
  const proxy::RetryPolicy policy = s.retry;
  std::uint32_t retries = 0;
  const SteadyTime loop_start = s.clock->now();
  Result<QueryResponse, ProxyError> result = err(ProxyError::not_configured());
  for (;;) {
    if (retries > 0) {
      const auto wait = policy.delay(retries);
      if (wait.count() > 0) co_await s.sleep(wait);
    }
    result = co_await attempt(s, request);
    if (result.ok()) break;
    if (!policy.should_retry(result.error(), retries)) break;
    ++retries;
  }

  // 11. Loop end.
  if (result.ok()) s.adaptive->record(whole_us(s.clock->now() - loop_start));
  if (retries > 0) m.upstream_requests.add();

  // 12. Answer.
  if (result.ok()) {
    QueryResponse answer = std::move(result).value();
    m.requests_total.add();
    m.cache_misses.add();
    m.miss_counter(reason).add();
    s.contexts->record_miss(request.context);
    s.breaker->record_success();
    // What the backend gave tells later asks whether it had more; the scope may drop some below.
    const std::size_t gave = answer.results.size();
    const auto ranker = scope_for(*s.contexts, s.scope_ranker, request.context);
    if (ranker && !ranker->phrases().empty()) answer.results = ranker->apply(std::move(answer.results));
    answer.cache_status = CacheStatus::Miss;
    answer.miss_reason = reason;
    // The caller is shown no more than it asked for, should the backend have given more, or the
    // flight have asked more for the roads that waited for it.
    const std::optional<std::uint64_t> sent = request.top_k;
    const std::size_t shown = top_k::shown({sent, answer.results.size(), gave}, asked);
    if (proxy::validate_results(answer.results)) {
      // Answered, but never stored: one bad list must not sit in the cache for every later caller.
      m.validation_errors.add();
      answer.took_ms = whole_ms(road.elapsed());
      auto shared = std::make_shared<const QueryResponse>(std::move(answer));
      flight.complete(proxy::FlightOutcome::success(shared, sent, gave));
      road.record_latency();
      co_return road.shared(std::move(shared), shown);
    }
    // The caller is served from the entry just stored, the one copy the cache holds; the
    // answer itself lives on only while a follower of the flight keeps it.
    auto stored = s.cache->insert(key, proxy::CacheKey::text_of(request.context, request.query), answer,
                                  s.owner_name, request.context, sent, gave);
    answer.took_ms = whole_ms(road.elapsed());
    flight.complete(
        proxy::FlightOutcome::success(std::make_shared<const QueryResponse>(std::move(answer)), sent, gave));
    road.record_latency();
    s.query_stats->record(request.query, false, road.elapsed());
    co_return road.entry(std::move(stored), CacheStatus::Miss, shown);
  }

  // 13. Failure.
  m.requests_total.add();
  m.cache_misses.add();
  m.miss_upstream_error.add();
  m.upstream_failures.add();
  s.breaker->record_failure();
  if (auto e = s.cache->get(key)) {
    m.requests_total.add();
    m.cache_frozen.add();
    QueryResponse frozen;
    frozen.results = e->results().unpacked();
    frozen.generated_at = e->generated_at();
    frozen.took_ms = whole_ms(road.elapsed());
    frozen.cache_status = CacheStatus::Frozen;
    frozen.miss_reason = e->miss_reason();
    flight.complete(
        proxy::FlightOutcome::success(std::make_shared<const QueryResponse>(std::move(frozen)), e->top_k(), e->gave()));
    road.record_latency();
    co_return road.entry_for(std::move(e), CacheStatus::Frozen, asked);
  }
  flight.complete(proxy::FlightOutcome::failure(result.error().to_string()));
  road.record_latency();
  co_return road.status(502);
}

namespace {

template <class OnServed>
std::optional<QueryOutcome> serve_if_fresh(const HitRequest& request, const AppState& s,
                                           const std::optional<CallingAgent>& agent, OnServed&& on_served,
                                           const proxy::CacheKey* checked_key) {
  const SteadyTime start = s.clock->now();
  const bool valid = top_k_is_valid(request.top_k) && (checked_key != nullptr || query_text_is_valid(request.query));
  if (!valid) return std::nullopt;
  std::shared_ptr<ContextEntry> context = s.contexts->lookup(request.context);
  // A refused agent takes the full road, which also creates an unknown context before refusing.
  if (!agent_allows(agent, request.context)) return std::nullopt;
  const proxy::CacheKey key =
      checked_key != nullptr ? *checked_key : proxy::CacheKey::of_query(request.context, request.query);
  // An entry that does not answer the query's top_k leaves it to the full road, which misses.
  auto e = s.cache->get_if_fresh(key, *s.clock, start, request.top_k);
  if (!e) return std::nullopt;
  const std::size_t shown = top_k::shown(e->fetched(), request.top_k);
  // A context the registry does not know (never used, or dropped as old) is created and selected
  // as the road's context step does; only once the hit is certain, so a declined query has moved
  // nothing when it takes the full road.
  if (!context) context = s.contexts->select(request.context, /*unknown=*/true);
  on_served();
  Road road{s, start, Registration::unlisted(s.active_requests)};
  return serve_fresh(road, request.query, request.context, context.get(), std::move(e), shown);
}

}  // namespace

std::optional<QueryOutcome> try_serve_fresh_hit(proxy::ProxyRequest& request, const AppState& s,
                                                const std::optional<CallingAgent>& agent,
                                                const std::function<std::string()>& take_id,
                                                const proxy::CacheKey* checked_key) {
  const HitRequest hit{request.query, request.context, request.top_k};
  return serve_if_fresh(hit, s, agent, [&] { request.request_id = take_id(); }, checked_key);
}

std::optional<QueryOutcome> try_serve_fresh_hit(const HitRequest& request, const AppState& s,
                                                const std::optional<CallingAgent>& agent, void (*on_served)(),
                                                const proxy::CacheKey* checked_key) {
  return serve_if_fresh(
      request, s, agent,
      [on_served] {
        if (on_served != nullptr) on_served();
      },
      checked_key);
}

}  // namespace quorvane::server::query_core
