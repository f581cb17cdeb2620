#pragma once
// Coalescer: identical concurrent misses share one leader's upstream work. The first road to
// join a key leads its flight; later ones follow and wait for the leader's outcome.
//
// Roads of one key may ask different top_k. A flight's answer serves every road whose ask its own
// covers (see top_k::covers); a road it does not cover waits for the next flight instead, which
// takes off once the flight in the air has ended and asks the backend for the largest top_k of the
// roads waiting for it. So one key has at most one request in the air (two while roads asking 0,
// which keep apart, have one of their own), and no road waits on more than two flights, whatever
// the mix of asks in a burst.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/runtime/broadcast.h"
#include "proxy/cache_key.h"
#include "proxy/records.h"
#include "proxy/sharded_map.h"
#include "proxy/top_k.h"

namespace quorvane::proxy {

// What a leader hands its followers: its answer, with the top_k it asked the backend for and how
// many results the backend gave (which tell a follower how much of it answers its own ask), or
// the display text of its error.
struct FlightOutcome {
  std::variant<std::shared_ptr<const QueryResponse>, std::shared_ptr<const std::string>> value;
  std::optional<std::uint64_t> top_k;
  std::size_t gave = 0;

  // `gave` defaults to the answer's own results: nothing dropped after the backend answered.
  static FlightOutcome success(std::shared_ptr<const QueryResponse> r, std::optional<std::uint64_t> top_k = {},
                               std::optional<std::size_t> gave = {}) {
    const std::size_t n = gave ? *gave : (r ? r->results.size() : 0);
    return {std::move(r), top_k, n};
  }
  static FlightOutcome failure(std::string text) {
    return {std::make_shared<const std::string>(std::move(text)), std::nullopt, 0};
  }
  bool ok() const { return value.index() == 0; }
  const std::shared_ptr<const QueryResponse>& response() const { return std::get<0>(value); }
  const std::string& error_text() const { return *std::get<1>(value); }
  // The answer as a fetched list (with ok() only).
  top_k::Fetched fetched() const { return {top_k, response()->results.size(), gave}; }
};

class Coalescer {
 public:
  // A flight's key: the cache key, and whether its roads ask 0 (see top_k::asks_zero).
  struct FlightKey {
    CacheKey key;
    bool zero = false;
    friend bool operator==(const FlightKey&, const FlightKey&) = default;
  };
  struct FlightKeyHash {
    std::size_t operator()(const FlightKey& k) const noexcept {
      return CacheKeyHash{}(k.key) ^ static_cast<std::size_t>(k.zero);
    }
  };

  // The leader's hold on its flight. Completing it hands the outcome to the followers;
  // dropping it uncompleted (an exception, an abandoned road) still ends the flight, and the
  // followers see the end without an outcome instead of waiting forever.
  class Flight {
   public:
    Flight(Flight&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(o.key_), id_(o.id_) {}
    Flight& operator=(Flight&&) = delete;
    Flight(const Flight&) = delete;
    ~Flight();
    void complete(FlightOutcome outcome);

   private:
    friend class Coalescer;
    Flight(Coalescer* owner, const FlightKey& key, std::uint64_t id) : owner_(owner), key_(key), id_(id) {}
    Coalescer* owner_;  // the coalescer outlives every road, hence every flight
    FlightKey key_;
    std::uint64_t id_;
  };

  using Receiver = rt::BroadcastReceiver<FlightOutcome>;

  // Exactly one of `leader` and `follower` is set. A leader with `after` leads the next flight:
  // it waits on `after` for the end of the flight in the air, and then asks the backend for what
  // takeoff() tells (or hands on the outcome of the flight before, should that cover its roads).
  struct Joined {
    std::optional<Flight> leader;
    std::optional<Receiver> follower;
    std::optional<Receiver> after;
  };

  // Leads a new flight of `key`, follows the open one when it covers `top_k`, or else waits for
  // the next one: it follows that flight when another road already waits for it, and leads it
  // otherwise. Either way `top_k` joins the asks the next flight covers.
  Joined join(const CacheKey& key, std::optional<std::uint64_t> top_k = std::nullopt);
  // What the leader of a flight asks the backend for, once the flight before it has ended: the
  // largest ask of the roads that waited for the flight (see top_k::Gathered), fixed when it took
  // off. A flight that led from the start asks for its leader's own top_k.
  std::optional<std::uint64_t> takeoff(const Flight& flight, std::optional<std::uint64_t> own) const;
  // A follower's wait: the outcome, or nothing when the flight ended without one.
  static boost::asio::awaitable<std::optional<FlightOutcome>> wait(Receiver receiver);

  // Flights in the air; those waiting for one to end are not counted.
  std::size_t open_flights() const { return flights_.size(); }

 private:
  struct Next {
    rt::Broadcast<FlightOutcome> channel;
    std::uint64_t id;
    top_k::Gathered asks;
  };
  struct Open {
    std::optional<rt::Broadcast<FlightOutcome>> channel;  // always set; replaced when the next takes off
    std::uint64_t id;
    std::optional<std::uint64_t> sent;  // what the flight asks the backend for
    std::optional<Next> next;           // the flight that takes off once this one ends
  };
  // Ends the flight `id` of `key`: the one in the air, which its next flight then replaces, or a
  // next flight that never took off. Gives its channel, or nothing when it has already ended.
  std::optional<rt::Broadcast<FlightOutcome>> take(const FlightKey& key, std::uint64_t id);

  ShardedMap<FlightKey, Open, FlightKeyHash> flights_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace quorvane::proxy
