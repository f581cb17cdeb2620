#pragma once
// Open connections and unsent answer bytes per client address, so that one client cannot take
// every place the server has, nor its whole budget for answers by reading them slowly. IPv6
// clients are counted by their /64 network, the block one host usually controls.
#include <boost/asio/ip/address.hpp>
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace quorvane::engine {

class AddressShares {
 public:
  // `answer_bytes`: what one address may hold of the answers built and not yet sent. Beyond it,
  // answers of at most `small_answer` bytes still pass while the address's short answers
  // together stay within `small_answer`, so that its short answers (a health probe) pass while
  // its large ones hold the share, and no number of them takes more.
  AddressShares(std::size_t per_address, std::size_t answer_bytes = SIZE_MAX, std::size_t small_answer = 0)
      : per_address_(per_address), answer_bytes_(answer_bytes), small_answer_(small_answer) {}

  // Counts a connection from `addr`; false, counting nothing, when the address has its share.
  bool try_open(const boost::asio::ip::address& addr);
  void close(const boost::asio::ip::address& addr);

  // Counts an answer of `bytes` held for `addr` until let_go() with what this returned; nothing
  // when the address would pass its share. An address holding nothing may take an answer of
  // any size, so that the largest answer the server's total allows is still served.
  std::optional<std::size_t> try_hold(const boost::asio::ip::address& addr, std::size_t bytes);
  void let_go(const boost::asio::ip::address& addr, std::size_t held);
  // What the answers held for `addr` add up to.
  std::size_t held(const boost::asio::ip::address& addr) const;

 private:
  using Key = std::array<std::uint8_t, 16>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  static Key key(const boost::asio::ip::address& addr);

  struct Share {
    std::size_t open = 0;
    std::size_t held = 0;   // every answer held, short ones included
    std::size_t small = 0;  // of those, the short answers' bytes
  };

  const std::size_t per_address_, answer_bytes_, small_answer_;
  mutable std::mutex mu_;
  std::unordered_map<Key, Share, KeyHash> open_;  // an address is kept while it holds either
};

}  // namespace quorvane::engine
