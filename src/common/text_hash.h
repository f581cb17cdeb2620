#pragma once
// A fast 64-bit hash of a text for the maps and memos a query passes on its way: sixteen bytes
// per 64x64->128-bit multiply, short texts in one or two loads. Callers choose the texts these
// maps are keyed with (the query-statistics map, the context registry), so the hash is keyed
// with a secret drawn once per process, and every multiply keeps both of its inputs in its
// result: a factor that comes out zero cannot make the bytes it carries vanish, so no text can
// be built to cancel the secret, and a caller who cannot see the secret cannot aim texts at one
// bucket. Still not a cryptographic hash: the cache key, which must resist chosen texts outright,
// does not use it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorvane {

namespace text_hash_detail {

__extension__ typedef unsigned __int128 Wide;

// The product's halves folded into both factors: a zero factor leaves the other one in.
inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  const Wide r = static_cast<Wide>(a) * b;
  return a ^ b ^ static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}
inline std::uint64_t load8(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline std::uint64_t load4(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

struct Key {
  std::uint64_t k[4];
};

// Fills up to `n` bytes at `into` with random bytes; the count filled, or -1 (getrandom's shape).
using RandomSource = long (*)(void* into, std::size_t n);

// Random words from `source` (the kernel's by default), mixed with fixed odd constants so a
// failed or weak source still leaves well-spread lanes; a source that fills nothing leaves the
// clock and an address, which still differ from run to run.
Key draw_key(RandomSource source) noexcept;
Key draw_key() noexcept;

inline const Key& key() noexcept {
  static const Key k = draw_key();
  return k;
}

}  // namespace text_hash_detail

// The hash under an explicit key, for tests that need it fixed; hash_text uses the process's own.
inline std::uint64_t hash_text_keyed(std::string_view text, const text_hash_detail::Key& key) {
  using namespace text_hash_detail;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::uint64_t k0 = key.k[0], k1 = key.k[1], k2 = key.k[2], k3 = key.k[3];
  std::uint64_t seed = k0 ^ mix(n ^ k0, k1);
  std::uint64_t a = 0, b = 0;
  if (n <= 16) {
    if (n >= 4) {
      // Two overlapping pairs of 4-byte loads cover every byte of 4 to 16.
      const std::size_t q = (n >> 3) << 2;
      a = (load4(p) << 32) | load4(p + q);
      b = (load4(p + n - 4) << 32) | load4(p + n - 4 - q);
    } else if (n > 0) {
      a = (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[n >> 1]} << 8) | p[n - 1];
    }
  } else {
    std::size_t left = n;
    if (left > 48) {
      std::uint64_t s1 = seed ^ k2, s2 = seed ^ k3;
      do {
        seed = mix(load8(p) ^ k1, load8(p + 8) ^ seed);
        s1 = mix(load8(p + 16) ^ k2, load8(p + 24) ^ s1);
        s2 = mix(load8(p + 32) ^ k3, load8(p + 40) ^ s2);
        p += 48;
        left -= 48;
      } while (left > 48);
      seed ^= s1 ^ s2;
    }
    while (left > 16) {
      seed = mix(load8(p) ^ k1, load8(p + 8) ^ seed);
      p += 16;
      left -= 16;
    }
    // The last sixteen bytes of the text, overlapping what came before when needed.
    a = load8(p + left - 16);
    b = load8(p + left - 8);
  }
  return mix(k1 ^ n, mix(a ^ k1, b ^ seed));
}

inline std::uint64_t hash_text(std::string_view text) { return hash_text_keyed(text, text_hash_detail::key()); }

}  // namespace quorvane
