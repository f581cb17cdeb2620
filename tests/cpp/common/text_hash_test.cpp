#include "common/text_hash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quorvane {
namespace {

std::string sample(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

TEST(TextHash, EveryByteAndTheLengthCount) {
  // Every bit of every byte, at every length the short, middle and long forms cover, must move
  // the hash: a byte skipped or read from the wrong place shows as a collision here.
  for (std::size_t n = 1; n <= 130; ++n) {
    const std::string base = sample(n);
    const std::uint64_t h = hash_text(base);
    std::set<std::uint64_t> seen{h};
    for (std::size_t i = 0; i < n; ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string t = base;
        t[i] = static_cast<char>(t[i] ^ (1 << bit));
        EXPECT_TRUE(seen.insert(hash_text(t)).second) << "length " << n << " byte " << i << " bit " << bit;
      }
    }
  }
  std::set<std::uint64_t> lengths;
  for (std::size_t n = 0; n <= 130; ++n) EXPECT_TRUE(lengths.insert(hash_text(std::string(n, '\0'))).second) << n;
}

TEST(TextHash, DependsOnTheBytesAloneNotOnWhereTheyLie) {
  const std::string text = sample(100);
  std::string buffer = "xyz" + text + "xyz";
  for (std::size_t n = 0; n <= text.size(); ++n) {
    for (std::size_t at = 0; at < 3; ++at) {
      const std::string_view moved(buffer.data() + 3 - at, n + at);
      EXPECT_EQ(hash_text(moved.substr(at)), hash_text(std::string(text, 0, n))) << n << " at " << at;
    }
  }
}

}  // namespace
}  // namespace quorvane
