#include "proxy/cdc.h"

#include <bit>

namespace quorvane::proxy {

struct CdcBus::Ring {
  explicit Ring(std::size_t cap) : slots(cap) {}
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<CdcEvent>> slots;
  std::uint64_t tail = 0;  // position of the next event
  std::atomic<std::size_t> receivers{0};
  bool closed = false;
};

std::size_t CdcBus::round_capacity(std::size_t requested) {
  if (requested <= 1) return 1;
  constexpr std::size_t kLargest = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);
  return requested >= kLargest ? kLargest : std::bit_ceil(requested);
}

Result<std::shared_ptr<CdcBus>, std::string> CdcBus::create(std::string node_id, std::uint64_t buffer_size,
                                                            std::shared_ptr<const Clock> clock) {
  if (buffer_size == 0) return err(std::string("cdc.buffer_size must be > 0"));
  if (buffer_size > kMaxCapacity)
    return err("cdc.buffer_size must be <= " + std::to_string(kMaxCapacity));
  return std::make_shared<CdcBus>(std::move(node_id), static_cast<std::size_t>(buffer_size), std::move(clock));
}

CdcBus::CdcBus(std::string node_id, std::size_t capacity, std::shared_ptr<const Clock> clock)
    : node_id_(std::move(node_id)),
      clock_(std::move(clock)),
      ring_(std::make_shared<Ring>(round_capacity(capacity))) {}

CdcBus::~CdcBus() {
  std::lock_guard lock(ring_->mu);
  ring_->closed = true;
  ring_->cv.notify_all();
}

std::size_t CdcBus::receiver_count() const { return ring_->receivers.load(std::memory_order_relaxed); }
std::size_t CdcBus::capacity() const { return ring_->slots.size(); }

void CdcBus::publish(CdcEventKind kind, std::string key_text, std::string payload, std::string upstream_id) {
  const std::uint64_t seq = sequence_.fetch_add(1, std::memory_order_relaxed);
  if (ring_->receivers.load(std::memory_order_acquire) == 0) return;
  const std::int64_t ms = clock_->unix_millis();
  CdcEvent ev{std::move(key_text), std::move(payload), std::move(upstream_id), node_id_, seq,
              ms < 0 ? 0 : static_cast<std::uint64_t>(ms), kind};
  std::lock_guard lock(ring_->mu);
  if (ring_->receivers.load(std::memory_order_relaxed) == 0) return;
  ring_->slots[ring_->tail % ring_->slots.size()] = std::move(ev);
  ++ring_->tail;
  ring_->cv.notify_all();
}

CdcBus::Receiver CdcBus::subscribe() {
  std::lock_guard lock(ring_->mu);
  ring_->receivers.fetch_add(1, std::memory_order_acq_rel);
  return Receiver(ring_, ring_->tail);
}

CdcBus::Receiver::Receiver(Receiver&& o) noexcept : ring_(std::move(o.ring_)), next_(o.next_) {}

CdcBus::Receiver::~Receiver() {
  if (ring_) ring_->receivers.fetch_sub(1, std::memory_order_acq_rel);
}

CdcBus::Received CdcBus::Receiver::take_locked() {
  Ring& r = *ring_;
  const std::uint64_t cap = r.slots.size();
  if (next_ == r.tail) return {r.closed ? Received::Status::Closed : Received::Status::Empty, {}, 0};
  if (r.tail - next_ > cap) {
    const std::uint64_t oldest = r.tail - cap;
    Received lag{Received::Status::Lagged, {}, oldest - next_};
    next_ = oldest;
    return lag;
  }
  Received got{Received::Status::Event, *r.slots[next_ % cap], 0};
  ++next_;
  return got;
}

CdcBus::Received CdcBus::Receiver::try_recv() {
  std::lock_guard lock(ring_->mu);
  return take_locked();
}

CdcBus::Received CdcBus::Receiver::recv() {
  std::unique_lock lock(ring_->mu);
  ring_->cv.wait(lock, [&] { return next_ != ring_->tail || ring_->closed; });
  return take_locked();
}

}  // namespace quorvane::proxy
