/*
 * Draws the per-process hash key. draw_key fills four 64-bit words from a random source, which is
 * getrandom by default. If the source stops short, it mixes in the clock and a stack address. Each
 * word is then spread, xored with a fixed constant and forced odd.
 */
#include "common/text_hash.h"

#include <sys/random.h>

#include <chrono>
#include <random>

namespace quorvane::text_hash_detail {

namespace {

std::uint64_t spread(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

long kernel_random(void* into, std::size_t n) { return static_cast<long>(getrandom(into, n, 0)); }

}  // namespace

Key draw_key() noexcept { return draw_key(&kernel_random); }

Key draw_key(RandomSource source) noexcept {
  std::uint64_t words[4] = {};
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(words);
  // A source may fill fewer bytes than asked, so this loops until all 32 bytes are in. A zero or
  // negative return ends the loop rather than spinning.
  while (got < sizeof(words)) {
    const long n = source(bytes + got, sizeof(words) - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof(words)) {
    // No random source: the clock and an address still differ from run to run.
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto where = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&got));
    for (std::uint64_t i = 0; i < 4; ++i) words[i] ^= spread(now + i * 0x9e3779b97f4a7c15ull) ^ spread(where + i);
  }
  const std::uint64_t fixed[4] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x8ebc6af09c88c6e3ull,
                                  0x589965cc75374cc3ull};
  Key key{};
  // Odd lanes, so no lane is zero whatever was drawn.
  for (int i = 0; i < 4; ++i) key.k[i] = (spread(words[i]) ^ fixed[i]) | 1;
  return key;
}

}  // namespace quorvane::text_hash_detail
