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

Coalescer::Joined Coalescer::join(const CacheKey& key, bool may_follow) {
  auto& shard = flights_.shard_for(key);
  std::unique_lock lock(shard.mu);
  if (auto it = shard.map.find(key); it != shard.map.end()) {
    if (!may_follow) return Joined{std::nullopt, std::nullopt};
    return Joined{std::nullopt, it->second.channel.subscribe()};
  }
  const auto id = next_id_.fetch_add(1, std::memory_order_relaxed);
  shard.map.emplace(key, Open{rt::Broadcast<FlightOutcome>(1), id});
  return Joined{Flight(this, key, id), std::nullopt};
}

std::optional<rt::Broadcast<FlightOutcome>> Coalescer::take(const CacheKey& key, std::optional<std::uint64_t> id) {
  auto& shard = flights_.shard_for(key);
  std::unique_lock lock(shard.mu);
  auto it = shard.map.find(key);
  if (it == shard.map.end() || (id && it->second.id != *id)) return std::nullopt;
  auto channel = std::move(it->second.channel);
  shard.map.erase(it);
  return channel;
}

void Coalescer::complete(const CacheKey& key, FlightOutcome outcome) {
  if (auto channel = take(key, std::nullopt)) {
    if (channel->receiver_count() > 0) channel->send(std::move(outcome));
  }
}

boost::asio::awaitable<std::optional<FlightOutcome>> Coalescer::wait(Receiver receiver) {
  auto r = co_await receiver.recv();
  if (r.status == rt::BroadcastRecv<FlightOutcome>::Status::Value && r.value) co_return std::move(*r.value);
  co_return std::nullopt;
}

}  // namespace quorvane::proxy
