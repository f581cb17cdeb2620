#include "common/text_hash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The hash as it was before it was keyed: a fixed starting seed per length, and a multiply that
// keeps only the product, so a factor of zero forgets the other factor's bytes.
namespace unkeyed {
__extension__ typedef unsigned __int128 Wide;
constexpr std::uint64_t kP0 = 0xa0761d6478bd642full, kP1 = 0xe7037ed1a0b428dbull, kP2 = 0x8ebc6af09c88c6e3ull,
                        kP3 = 0x589965cc75374cc3ull;
std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  const Wide r = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}
std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
std::uint64_t seed(std::size_t n) { return kP0 ^ mix(n ^ kP0, kP1); }
std::uint64_t hash(std::string_view t) {  // texts of more than 16 bytes only
  const char* p = t.data();
  std::size_t left = t.size();
  std::uint64_t s = seed(t.size());
  if (left > 48) {
    std::uint64_t s1 = s, s2 = s;
    do {
      s = mix(load8(p) ^ kP1, load8(p + 8) ^ s);
      s1 = mix(load8(p + 16) ^ kP2, load8(p + 24) ^ s1);
      s2 = mix(load8(p + 32) ^ kP3, load8(p + 40) ^ s2);
      p += 48;
      left -= 48;
    } while (left > 48);
    s ^= s1 ^ s2;
  }
  while (left > 16) {
    s = mix(load8(p) ^ kP1, load8(p + 8) ^ s);
    p += 16;
    left -= 16;
  }
  return mix(kP1 ^ t.size(), mix(load8(p + left - 16) ^ kP1, load8(p + left - 8) ^ s));
}
}  // namespace unkeyed

TEST(TextHash, TextsBuiltToCancelAFactorDoNotCollide) {
  // Each family fixes one 8-byte word to the value that made a multiply factor zero in the
  // unkeyed hash (its starting seed for the length, or a lane constant) and varies another word,
  // which that multiply then forgot: any number of texts shared one hash, and one bucket of every
  // map keyed with it. Keyed, the family spreads like any other texts.
  struct Family {
    std::size_t length;
    std::size_t fixed_at;
    bool fixed_to_seed;  // else to `constant`
    std::uint64_t constant;
    std::size_t varied_at;
  };
  const Family families[] = {
      {40, 8, true, 0, 0},            // one 16-byte step: bytes 0-7 forgotten
      {100, 8, true, 0, 0},           // the 48-byte steps' first lane
      {100, 24, true, 0, 16},         // their second lane
      {100, 40, true, 0, 32},         // their third lane
      {100, 0, false, unkeyed::kP1, 8},
      {100, 16, false, unkeyed::kP2, 24},
      {100, 32, false, unkeyed::kP3, 40},
      {30, 14, false, unkeyed::kP1, 22},  // the last sixteen bytes: their second half forgotten
  };
  for (const Family& f : families) {
    std::string text = sample(f.length);
    const std::uint64_t fixed = f.fixed_to_seed ? unkeyed::seed(f.length) : f.constant;
    std::memcpy(text.data() + f.fixed_at, &fixed, 8);
    std::set<std::uint64_t> before, now;
    for (std::uint64_t i = 0; i < 64; ++i) {
      const std::uint64_t word = i * 0x0101010101010101ull + 0x2000000000000000ull;
      std::memcpy(text.data() + f.varied_at, &word, 8);
      before.insert(unkeyed::hash(text));
      now.insert(hash_text(text));
    }
    EXPECT_EQ(before.size(), 1u) << "not a colliding family of the unkeyed hash: length " << f.length << " word "
                                 << f.fixed_at;
    EXPECT_EQ(now.size(), 64u) << "length " << f.length << ", word at " << f.fixed_at << " fixed, word at "
                               << f.varied_at << " varied";
  }
}

TEST(TextHash, TheKeyChangesEveryHash) {
  text_hash_detail::Key one{{1, 3, 5, 7}}, other{{1, 3, 5, 9}};
  for (std::size_t n : {0, 3, 9, 16, 17, 40, 48, 49, 100, 1000}) {
    const std::string text = sample(n);
    if (n > 48) {
      EXPECT_NE(hash_text_keyed(text, one), hash_text_keyed(text, other)) << n;
    }
    EXPECT_NE(hash_text_keyed(text, one), hash_text_keyed(text, text_hash_detail::Key{{2, 3, 5, 7}})) << n;
    EXPECT_EQ(hash_text_keyed(text, one), hash_text_keyed(text, text_hash_detail::Key{{1, 3, 5, 7}})) << n;
  }
}

// Fake random sources: each fills from `g_pattern`, whole or a byte per call; one that fails.
unsigned char g_pattern[32];
long whole(void* into, std::size_t n) {
  std::memcpy(into, g_pattern + (32 - n), n);
  return static_cast<long>(n);
}
long byte_by_byte(void* into, std::size_t n) {
  std::memcpy(into, g_pattern + (32 - n), 1);
  return 1;
}
long failing(void*, std::size_t) { return -1; }

bool same(const text_hash_detail::Key& a, const text_hash_detail::Key& b) {
  return std::memcmp(a.k, b.k, sizeof(a.k)) == 0;
}

TEST(TextHashKey, IsMadeOfWhatTheRandomSourceGives) {
  // The key must come from the random bytes, all of them: the same bytes give the same key
  // however they arrive, and a bit changed in any of the four words changes its lane.
  using text_hash_detail::draw_key;
  for (int i = 0; i < 32; ++i) g_pattern[i] = static_cast<unsigned char>(i * 37 + 11);
  const auto key = draw_key(&whole);
  EXPECT_TRUE(same(key, draw_key(&byte_by_byte)));
  for (int word = 0; word < 4; ++word) {
    g_pattern[word * 8 + 5] ^= 0x10;
    const auto other = draw_key(&whole);
    g_pattern[word * 8 + 5] ^= 0x10;
    for (int lane = 0; lane < 4; ++lane) {
      if (lane == word) {
        EXPECT_NE(other.k[lane], key.k[lane]) << "word " << word;
      } else {
        EXPECT_EQ(other.k[lane], key.k[lane]) << "word " << word << " lane " << lane;
      }
    }
  }
  // Without a source the clock still makes each key its own.
  EXPECT_FALSE(same(draw_key(&failing), draw_key(&failing)));
  EXPECT_FALSE(same(draw_key(&failing), key));
}

// Run by the test below in processes of their own: prints this process's hash of one text.
TEST(TextHashKey, DISABLED_PrintsThisProcesssHash) {
  std::printf("text hash: %016llx\n", static_cast<unsigned long long>(hash_text("rust ownership")));
}

std::string hash_in_new_process() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  const std::string cmd = "'" + std::string(exe, static_cast<std::size_t>(n)) +
                          "' --gtest_also_run_disabled_tests "
                          "--gtest_filter=TextHashKey.DISABLED_PrintsThisProcesssHash 2>/dev/null";
  FILE* out = popen(cmd.c_str(), "r");
  if (out == nullptr) return {};
  std::string found;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    if (std::strncmp(line, "text hash: ", 11) == 0) found = std::string(line + 11, 16);
  }
  pclose(out);
  return found;
}

TEST(TextHashKey, DiffersFromProcessToProcess) {
  // A key made the same in every process lets anyone who learns it once aim texts at one bucket
  // of every engine's maps.
  const std::string one = hash_in_new_process(), other = hash_in_new_process();
  ASSERT_EQ(one.size(), 16u);
  ASSERT_EQ(other.size(), 16u);
  EXPECT_NE(one, other);
  char here[32];
  std::snprintf(here, sizeof here, "%016llx", static_cast<unsigned long long>(hash_text("rust ownership")));
  EXPECT_NE(one, here);
}

}  // namespace
}  // namespace quorvane
