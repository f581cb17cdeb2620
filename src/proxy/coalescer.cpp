#include "proxy/coalescer.h"

namespace quorvane::proxy {

Coalescer::Flight::~Flight() {
  if (!owner_) return;
  // Dropping the only sender closes the channel: followers see the end of the flight.
  owner_->take(key_, id_);
}

void Coalescer::Flight::complete(FlightOutcome outcome) {
  auto* owner = std::exchange(owner_, nullptr);
  if (!owner) return;
  if (auto channel = owner->take(key_, id_)) {
    if (channel->receiver_count() > 0) channel->send(std::move(outcome));
  }
}

Coalescer::Joined Coalescer::join(const CacheKey& key, std::optional<std::uint64_t> top_k) {
  const FlightKey fk{key, top_k::asks_zero(top_k)};
  auto& shard = flights_.shard_for(fk);
  std::unique_lock lock(shard.mu);
  auto it = shard.map.find(fk);
  if (it == shard.map.end()) {
    const auto id = next_id_.fetch_add(1, std::memory_order_relaxed);
    shard.map.emplace(fk, Open{rt::Broadcast<FlightOutcome>(1), id, top_k, std::nullopt});
    return Joined{Flight(this, fk, id), std::nullopt, std::nullopt};
  }
  Open& open = it->second;
  if (top_k::covers(open.sent, top_k)) return Joined{std::nullopt, open.channel->subscribe(), std::nullopt};
  if (open.next) {
    open.next->asks.add(top_k);
    return Joined{std::nullopt, open.next->channel.subscribe(), std::nullopt};
  }
  const auto id = next_id_.fetch_add(1, std::memory_order_relaxed);
  open.next.emplace(Next{rt::Broadcast<FlightOutcome>(1), id, top_k::Gathered(top_k)});
  return Joined{Flight(this, fk, id), std::nullopt, open.channel->subscribe()};
}

std::optional<std::uint64_t> Coalescer::takeoff(const Flight& flight, std::optional<std::uint64_t> own) const {
  const auto& shard = flights_.shard_for(flight.key_);
  std::shared_lock lock(shard.mu);
  auto it = shard.map.find(flight.key_);
  if (it == shard.map.end()) return own;
  if (it->second.id == flight.id_) return it->second.sent;
  if (it->second.next && it->second.next->id == flight.id_) return it->second.next->asks.sent();
  return own;
}

std::optional<rt::Broadcast<FlightOutcome>> Coalescer::take(const FlightKey& key, std::uint64_t id) {
  auto& shard = flights_.shard_for(key);
  std::unique_lock lock(shard.mu);
  auto it = shard.map.find(key);
  if (it == shard.map.end()) return std::nullopt;
  Open& open = it->second;
  if (open.id == id) {
    rt::Broadcast<FlightOutcome> channel = *open.channel;
    if (!open.next) {
      shard.map.erase(it);
      return channel;
    }
    // The next flight takes off in the same step, in place (nothing is allocated: a leader's flight
    // also ends from its destructor): a road that joins from now on is covered by what it asks,
    // or waits for the one after it.
    open.channel.emplace(open.next->channel);
    open.id = open.next->id;
    open.sent = open.next->asks.sent();
    open.next.reset();
    return channel;
  }
  if (open.next && open.next->id == id) {
    rt::Broadcast<FlightOutcome> channel = open.next->channel;
    open.next.reset();
    return channel;
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<FlightOutcome>> Coalescer::wait(Receiver receiver) {
  auto r = co_await receiver.recv();
  if (r.status == rt::BroadcastRecv<FlightOutcome>::Status::Value && r.value) co_return std::move(*r.value);
  co_return std::nullopt;
}

}  // namespace quorvane::proxy
