#pragma once
// A fast 64-bit hash of a text for the maps and memos a query passes on its way: sixteen bytes
// per 64x64->128-bit multiply, short texts in one or two loads. It is not keyed, so, like the
// standard library's string hash, it gives a caller who picks texts to collide no protection;
// nothing that must resist chosen texts (the cache key) uses it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorvane {

namespace text_hash_detail {

__extension__ typedef unsigned __int128 Wide;

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  const Wide r = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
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

inline constexpr std::uint64_t kP0 = 0xa0761d6478bd642full, kP1 = 0xe7037ed1a0b428dbull,
                                kP2 = 0x8ebc6af09c88c6e3ull, kP3 = 0x589965cc75374cc3ull;

}  // namespace text_hash_detail

inline std::uint64_t hash_text(std::string_view text) {
  using namespace text_hash_detail;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::uint64_t seed = kP0 ^ mix(n ^ kP0, kP1);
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
      std::uint64_t s1 = seed, s2 = seed;
      do {
        seed = mix(load8(p) ^ kP1, load8(p + 8) ^ seed);
        s1 = mix(load8(p + 16) ^ kP2, load8(p + 24) ^ s1);
        s2 = mix(load8(p + 32) ^ kP3, load8(p + 40) ^ s2);
        p += 48;
        left -= 48;
      } while (left > 48);
      seed ^= s1 ^ s2;
    }
    while (left > 16) {
      seed = mix(load8(p) ^ kP1, load8(p + 8) ^ seed);
      p += 16;
      left -= 16;
    }
    // The last sixteen bytes of the text, overlapping what came before when needed.
    a = load8(p + left - 16);
    b = load8(p + left - 8);
  }
  return mix(kP1 ^ n, mix(a ^ kP1, b ^ seed));
}

}  // namespace quorvane
