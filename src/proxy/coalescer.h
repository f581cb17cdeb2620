#pragma once
// Coalescer: identical concurrent misses share one leader's upstream work. The first road to
// join a key leads its flight; later ones follow and wait for the leader's outcome.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/runtime/broadcast.h"
#include "proxy/cache_key.h"
#include "proxy/records.h"
#include "proxy/sharded_map.h"

namespace quorvane::proxy {

// What a leader hands its followers: its answer, with the top_k its results were fetched with
// (which tells a follower asking another whether they answer it), or the display text of its
// error.
struct FlightOutcome {
  std::variant<std::shared_ptr<const QueryResponse>, std::shared_ptr<const std::string>> value;
  std::optional<std::uint64_t> top_k;

  static FlightOutcome success(std::shared_ptr<const QueryResponse> r, std::optional<std::uint64_t> top_k = {}) {
    return {std::move(r), top_k};
  }
  static FlightOutcome failure(std::string text) {
    return {std::make_shared<const std::string>(std::move(text)), std::nullopt};
  }
  bool ok() const { return value.index() == 0; }
  const std::shared_ptr<const QueryResponse>& response() const { return std::get<0>(value); }
  const std::string& error_text() const { return *std::get<1>(value); }
};

class Coalescer {
 public:
  // The leader's hold on its flight. Completing it hands the outcome to the followers;
  // dropping it uncompleted (an exception, an abandoned road) still ends the flight, and the
  // followers see the end without an outcome instead of waiting forever.
  class Flight {
   public:
    Flight(Flight&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), key_(o.key_), id_(o.id_) {}
    Flight& operator=(Flight&&) = delete;
    Flight(const Flight&) = delete;
    ~Flight();
    void complete(FlightOutcome outcome);

   private:
    friend class Coalescer;
    Flight(Coalescer* owner, const CacheKey& key, std::uint64_t id) : owner_(owner), key_(key), id_(id) {}
    Coalescer* owner_;  // the coalescer outlives every road, hence every flight
    CacheKey key_;
    std::uint64_t id_;
  };

  using Receiver = rt::BroadcastReceiver<FlightOutcome>;

  // At most one of the two is set: neither when the caller may not follow and a flight is open.
  struct Joined {
    std::optional<Flight> leader;
    std::optional<Receiver> follower;
  };

  // Leads a new flight of `key`, or follows the open one when `may_follow`; a caller that may
  // not follow an open flight goes without one (a road that already followed flights whose
  // answers did not answer it, and must not wait on another's without end).
  Joined join(const CacheKey& key, bool may_follow = true);
  // Ends the flight of `key` with `outcome`; without an open flight the outcome is dropped.
  void complete(const CacheKey& key, FlightOutcome outcome);
  // A follower's wait: the outcome, or nothing when the flight ended without one.
  static boost::asio::awaitable<std::optional<FlightOutcome>> wait(Receiver receiver);

  std::size_t open_flights() const { return flights_.size(); }

 private:
  struct Open {
    rt::Broadcast<FlightOutcome> channel;
    std::uint64_t id;
  };
  // Removes the flight only when it is still the one with `id`.
  std::optional<rt::Broadcast<FlightOutcome>> take(const CacheKey& key, std::optional<std::uint64_t> id);

  ShardedMap<CacheKey, Open, CacheKeyHash> flights_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace quorvane::proxy
