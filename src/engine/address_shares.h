#pragma once
// Open connections per client address, so that one client cannot take every place the server
// has. IPv6 clients are counted by their /64 network, the block one host usually controls.
#include <boost/asio/ip/address.hpp>
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace quorvane::engine {

class AddressShares {
 public:
  explicit AddressShares(std::size_t per_address) : per_address_(per_address) {}

  // Counts a connection from `addr`; false, counting nothing, when the address has its share.
  bool try_open(const boost::asio::ip::address& addr);
  void close(const boost::asio::ip::address& addr);

 private:
  using Key = std::array<std::uint8_t, 16>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  static Key key(const boost::asio::ip::address& addr);

  const std::size_t per_address_;
  std::mutex mu_;
  std::unordered_map<Key, std::size_t, KeyHash> open_;
};

}  // namespace quorvane::engine
