/*
 * Computes 32-byte BLAKE3 digests, either in one call or fed piece by piece, and renders bytes as
 * lowercase hex. Blake3Hasher keeps the library's hasher in its own fixed buffer, so its header
 * needs no blake3.h. Construct it, call update any number of times, then finalize.
 */
#include "common/blake3_hash.h"

#include <blake3.h>

#include <new>

namespace quorvane {

// Fails the build if the library's hasher outgrows the buffer that placement new builds it in.
static_assert(sizeof(blake3_hasher) <= 2048, "Blake3Hasher storage too small");

Digest32 blake3_digest(std::string_view data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  Digest32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

std::string hex_lower(const std::uint8_t* data, std::size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Each byte takes two characters, high nibble first: a byte 0xA7 becomes "a7".
  std::string s(len * 2, '0');
  for (std::size_t i = 0; i < len; ++i) {
    s[2 * i] = kDigits[data[i] >> 4];
    s[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return s;
}

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(new (state_) blake3_hasher); }

void Blake3Hasher::update(std::string_view data) {
  blake3_hasher_update(reinterpret_cast<blake3_hasher*>(state_), data.data(), data.size());
}

Digest32 Blake3Hasher::finalize() const {
  Digest32 out;
  // The library's finalize reads the state without changing it, so more updates may follow.
  blake3_hasher_finalize(reinterpret_cast<const blake3_hasher*>(state_), out.data(), out.size());
  return out;
}

}  // namespace quorvane
