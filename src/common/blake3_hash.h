#pragma once
// BLAKE3 digests: one-shot and incremental, 32-byte output.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane {

using Digest32 = std::array<std::uint8_t, 32>;

Digest32 blake3_digest(std::string_view data);
std::string hex_lower(const std::uint8_t* data, std::size_t len);
inline std::string hex_lower(const Digest32& d) { return hex_lower(d.data(), d.size()); }

class Blake3Hasher {
 public:
  Blake3Hasher();
  void update(std::string_view data);
  Digest32 finalize() const;

 private:
  alignas(8) unsigned char state_[2048];  // holds a blake3_hasher; checked in the .cpp
};

}  // namespace quorvane
