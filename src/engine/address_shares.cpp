/*
 * AddressShares maps each client address key to a Share counting open connections and held answer
 * bytes, all under one mutex. try_open pairs with close and try_hold with let_go. An entry is
 * erased as soon as both its open and held counts are zero, so the map keeps only addresses with
 * something outstanding.
 */
#include "engine/address_shares.h"

#include <algorithm>
#include <cstring>

namespace quorvane::engine {

// IPv4 is stored as its v4-mapped IPv6 form, so both spellings of one client share a key. Other
// IPv6 addresses keep only their first 8 bytes, so 2001:db8::1 and 2001:db8::2 count as one.
AddressShares::Key AddressShares::key(const boost::asio::ip::address& addr) {
  if (addr.is_v4()) return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, addr.to_v4()).to_bytes();
  const auto v6 = addr.to_v6();
  Key k = v6.to_bytes();
  if (!v6.is_v4_mapped()) std::memset(k.data() + 8, 0, 8);
  return k;
}

// Mixes the two 8-byte halves as read in host byte order.
std::size_t AddressShares::KeyHash::operator()(const Key& k) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, k.data(), 8);
  std::memcpy(&b, k.data() + 8, 8);
  return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ull) ^ (b + 0x632BE59BD9B4E019ull + (a << 6)));
}

bool AddressShares::try_open(const boost::asio::ip::address& addr) {
  const auto k = key(addr);
  std::lock_guard lock(mu_);
  // operator[] creates a zeroed entry; on refusal it is erased again if it holds nothing, so
  // refusals leave no entries behind.
  auto& share = open_[k];
  if (share.open >= per_address_) {
    if (share.open == 0 && share.held == 0) open_.erase(k);
    return false;
  }
  ++share.open;
  return true;
}

void AddressShares::close(const boost::asio::ip::address& addr) {
  const auto k = key(addr);
  std::lock_guard lock(mu_);
  auto it = open_.find(k);
  if (it == open_.end() || it->second.open == 0) return;
  if (--it->second.open == 0 && it->second.held == 0) open_.erase(it);
}

std::optional<std::size_t> AddressShares::try_hold(const boost::asio::ip::address& addr, std::size_t bytes) {
  if (bytes == 0) return 0;
  const auto k = key(addr);
  std::lock_guard lock(mu_);
  auto& share = open_[k];
  const bool small = bytes <= small_answer_;
  // The test is written as held <= answer_bytes_ - bytes to avoid overflowing held + bytes. For
  // example, with answer_bytes_ 100, held 60 and bytes 50, it fails, since 60 > 50. With
  // small_answer_ 10 and no short bytes held, an 8-byte answer still passes.
  const bool within = share.held == 0 || (bytes <= answer_bytes_ && share.held <= answer_bytes_ - bytes);
  if (!within && !(small && share.small + bytes <= small_answer_)) {
    if (share.open == 0 && share.held == 0) open_.erase(k);
    return std::nullopt;
  }
  share.held += bytes;
  if (small) share.small += bytes;
  return bytes;
}

void AddressShares::let_go(const boost::asio::ip::address& addr, std::size_t held) {
  if (held == 0) return;
  const auto k = key(addr);
  std::lock_guard lock(mu_);
  auto it = open_.find(k);
  if (it == open_.end()) return;
  auto& share = it->second;
  // std::min keeps the counts from wrapping below zero if more is let go than is held.
  share.held -= std::min(held, share.held);
  // What try_hold() took as a short answer it counted as one: the same size says which it was.
  if (held <= small_answer_) share.small -= std::min(held, share.small);
  if (share.open == 0 && share.held == 0) open_.erase(it);
}

std::size_t AddressShares::held(const boost::asio::ip::address& addr) const {
  std::lock_guard lock(mu_);
  const auto it = open_.find(key(addr));
  return it == open_.end() ? 0 : it->second.held;
}

}  // namespace quorvane::engine
