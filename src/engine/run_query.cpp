#include "engine/run_query.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "common/text_hash.h"

namespace quorvane::engine {

namespace {
std::atomic<std::uint64_t> g_request_counter{0};

std::string next_request_id() { return "eng-" + std::to_string(take_request_number()); }

// The request the engine entry builds, still without its id.
proxy::ProxyRequest unnumbered(const EngineView& engine, std::string query, std::optional<std::uint64_t> top_k,
                               const std::optional<std::string>& context) {
  proxy::ProxyRequest request;
  request.top_k = top_k;
  request.query = std::move(query);
  request.context = context ? *context : engine.default_context;
  request.source = "engine";
  return request;
}
}  // namespace

std::uint64_t take_request_number() { return g_request_counter.fetch_add(1, std::memory_order_relaxed); }

std::vector<proxy::SearchResult> copy_results(const std::vector<proxy::SearchResult>& results) { return results; }

proxy::QueryResponse response_from_outcome(server::QueryOutcome outcome) {
  if (const auto* e = outcome.entry()) {
    proxy::QueryResponse r;
    r.results = copy_results((*e)->response.results);
    r.generated_at = (*e)->response.generated_at;
    r.took_ms = outcome.took_ms;
    r.cache_status = outcome.cache_status;
    return r;
  }
  if (const auto* s = outcome.shared()) {
    proxy::QueryResponse r;
    r.results = copy_results((*s)->results);
    r.generated_at = (*s)->generated_at;
    r.cache_status = (*s)->cache_status;
    r.miss_reason = (*s)->miss_reason;
    r.took_ms = outcome.took_ms;
    return r;
  }
  return std::get<proxy::QueryResponse>(std::move(outcome.payload));
}

boost::asio::awaitable<Result<proxy::QueryResponse, EngineError>> run_query(const EngineView& engine, QueryArgs args) {
  if (engine.shutdown.is_cancelled()) co_return err(EngineError::closed());
  proxy::ProxyRequest request = unnumbered(engine, std::move(args.query), args.top_k, args.context);
  request.request_id = next_request_id();
  // Named, not built in the call: GCC 12 may destroy a temporary argument of a coroutine call
  // inside co_await twice.
  std::optional<server::CallingAgent> no_agent;
  auto outcome = co_await server::query_core::execute_query(std::move(request), engine.state, std::move(no_agent),
                                                            args.skip_cache);
  if (outcome.status != 200) co_return err(EngineError::query("status " + std::to_string(outcome.status)));
  co_return response_from_outcome(std::move(outcome));
}

namespace {

// The keys of the texts this thread asked for lately. A key depends on nothing but the context
// and the text, and agents repeat their hot queries, so normalising and hashing them again is
// saved: 1,024 texts in two-way sets, the more recent way first. The texts are kept whole and
// compared, never trusted to a fingerprint: a key served for the wrong text would answer one
// query with another's results.
class KeyMemo {
 public:
  // The key of a valid text, or nullptr for a text the road refuses.
  const proxy::CacheKey* key_of(std::string_view context, std::string_view text) {
    const std::uint64_t h = hash_text(text) ^ (hash_text(context) * 31);
    Set& set = sets_[(h >> 7) % kSets];
    if (set.recent.holds(context, text)) return &set.recent.key;
    if (set.older.holds(context, text)) {
      std::swap(set.recent, set.older);
      return &set.recent.key;
    }
    if (!server::query_core::query_text_is_valid(text)) return nullptr;
    std::swap(set.recent, set.older);  // the older way's buffers are reused for the new text
    Slot& slot = set.recent;
    slot.key = proxy::CacheKey::of_query(context, text);
    slot.context = context;
    slot.text = text;
    slot.used = true;
    return &slot.key;
  }

 private:
  static constexpr std::size_t kSets = 512;
  struct Slot {
    std::string context;
    std::string text;
    proxy::CacheKey key;
    bool used = false;
    bool holds(std::string_view c, std::string_view t) const { return used && text == t && context == c; }
  };
  struct Set {
    Slot recent, older;
  };
  std::array<Set, kSets> sets_;
};

// Built on a thread's first query: thread-local storage of a loaded library is kept small.
thread_local std::unique_ptr<KeyMemo> t_keys;

KeyMemo& key_memo() {
  if (!t_keys) t_keys = std::make_unique<KeyMemo>();
  return *t_keys;
}

// Only the number is taken: a request served here is never listed under its id.
void take_number() { (void)take_request_number(); }

}  // namespace

std::optional<server::QueryOutcome> try_fresh_hit(const EngineView& engine, const HitArgs& args) {
  if (args.skip_cache || engine.shutdown.is_cancelled()) return std::nullopt;
  const std::string_view context = args.context != nullptr ? *args.context : engine.default_context;
  const proxy::CacheKey* key = key_memo().key_of(context, args.query);
  if (key == nullptr) return std::nullopt;  // the full road reports it
  const server::query_core::HitRequest request{args.query, context, args.top_k};
  return server::query_core::try_serve_fresh_hit(request, engine.state, std::nullopt, &take_number, key);
}

}  // namespace quorvane::engine
