#pragma once
// The change bus: every cache change as a numbered, time-stamped event on an in-memory
// broadcast channel. Publishing never waits; with no receiver an event is numbered and dropped.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/result.h"
#include "common/runtime/broadcast.h"

namespace quorvane::proxy {

enum class CdcEventKind : std::uint8_t { Upsert = 0, Invalidate = 1 };

struct CdcEvent {
  std::string key_text;     // un-normalised "ctx:{}:{}"; empty when the cache was cleared
  std::string payload;      // the stored response as compact JSON; empty when cleared
  std::string upstream_id;  // the entry's owner name; empty when cleared
  std::string node_id;
  std::uint64_t sequence = 0;
  std::uint64_t timestamp_ms = 0;  // Unix milliseconds at publishing
  CdcEventKind kind = CdcEventKind::Upsert;
};

class CdcBus {
 public:
  using Receiver = rt::BroadcastReceiver<CdcEvent>;
  using Received = rt::BroadcastRecv<CdcEvent>;

  // `capacity` is rounded up to the next power of two (at least 1).
  CdcBus(std::string node_id, std::size_t capacity, std::shared_ptr<const Clock> clock = system_clock());
  CdcBus(const CdcBus&) = delete;
  CdcBus& operator=(const CdcBus&) = delete;

  static std::size_t round_capacity(std::size_t requested);
  // The largest channel a configuration may ask for: a receiver that never reads keeps that
  // many events alive.
  static constexpr std::size_t kMaxCapacity = std::size_t{1} << 20;
  // A bus for a configured buffer size, refusing 0 and sizes beyond kMaxCapacity.
  static Result<std::shared_ptr<CdcBus>, std::string> create(std::string node_id, std::uint64_t buffer_size,
                                                             std::shared_ptr<const Clock> clock = system_clock());

  void publish(CdcEventKind kind, std::string key_text, std::string payload, std::string upstream_id);

  // The sequence number the next event will carry (1 for a new bus).
  std::uint64_t next_sequence() const { return sequence_.load(std::memory_order_relaxed); }
  std::size_t receiver_count() const { return channel_.receiver_count(); }
  std::size_t capacity() const { return capacity_; }
  const std::string& node_id() const { return node_id_; }

  // A receiver sees the events published after it subscribed; one that falls more than the
  // capacity behind is told how many it missed and goes on with the oldest still held.
  Receiver subscribe() const { return channel_.subscribe(); }

 private:
  std::string node_id_;
  std::shared_ptr<const Clock> clock_;
  std::size_t capacity_;
  rt::Broadcast<CdcEvent> channel_;
  alignas(64) std::atomic<std::uint64_t> sequence_{1};
};

}  // namespace quorvane::proxy
