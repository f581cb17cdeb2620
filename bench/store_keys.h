#pragma once
// What the benches that drive a CacheStore directly store: distinct uniform keys, as digests are,
// and a one-result answer of a few bytes.
#include <cstdint>
#include <optional>

#include "proxy/server/cache_store.h"

namespace quorvane::bench {

inline server::CacheKey key_of(std::uint64_t n) {
  server::CacheKey k;
  std::uint64_t x = n * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  for (int w = 0; w < 4; ++w) {
    x += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (int i = 0; i < 8; ++i) k.bytes[8 * w + i] = static_cast<std::uint8_t>(z >> (8 * i));
  }
  return k;
}

inline proxy::QueryResponse tiny() {
  proxy::QueryResponse r;
  r.results.push_back({"i", 1.0f, "c", std::nullopt, std::nullopt});
  return r;
}

}  // namespace quorvane::bench
