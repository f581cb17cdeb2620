#include "proxy/cache_key.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/unicode.h"

namespace quorvane::proxy {
namespace {

TEST(CacheKeyNormalize, TrimsLowersAndCollapses) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"ctx:docs:Hello   World", "ctx:docs:hello world"},
      {"ctx:docs:hello world ", "ctx:docs:hello world"},
      {"ctx:docs:hello\tworld", "ctx:docs:hello world"},
      {"ctx:docs:hello\n\r\v\fworld", "ctx:docs:hello world"},
      {"ctx:docs:hello\u00A0world", "ctx:docs:hello world"},
      {"ctx:docs:hello\u3000\u2028 world\u0085", "ctx:docs:hello world"},
      {"\u00A0 ctx:Docs:HELLO", "ctx:docs:hello"},
      {"ctx:docs:  hello", "ctx:docs: hello"},
      {"ctx:docs:hello\u200Bworld", "ctx:docs:hello\u200Bworld"},  // zero-width space is not White_Space
      {"ctx:docs:a\x1f" "b", "ctx:docs:a\x1f" "b"},                  // nor is the unit separator
      {"ctx:x:ΟΔΟΣ", "ctx:x:οδος"},
      {"ctx:x:ΟΔΟΣ ΟΔΟΣ", "ctx:x:οδος οδος"},
      {"ctx:x:\u0130", "ctx:x:i\u0307"},
      {"ctx:global:", "ctx:global:"},
      {"", ""},
      {" \t ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cache::normalize_query(c.in), c.out) << c.in;
}

// The ASCII road's answer, or nullopt when it declines the text.
std::optional<std::string> ascii_road(std::string_view text) {
  std::string out(text.size(), '\0');
  const std::size_t n = cache::normalize_ascii(text, out.data());
  if (n == cache::kNotAscii) return std::nullopt;
  out.resize(n);
  return out;
}

// Shown with control bytes spelled out, so a failing case can be read.
std::string shown(std::string_view s) {
  std::string out;
  for (const unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

TEST(CacheKeyNormalize, AsciiRoadAgreesWithTheFullRoad) {
  using namespace std::string_literals;
  std::vector<std::string> cases = {
      ""s, " "s, "\t\n\v\f\r "s, "a"s, " a "s, "\ta\n"s,
      // every ASCII White_Space byte, alone, in runs of mixed kinds, and at the ends
      "a\tb"s, "a\nb"s, "a\vb"s, "a\fb"s, "a\rb"s, "a b"s, "a \t\n\v\f\r b"s, "\r\n a \r\n"s,
      // control bytes that are not White_Space stay, NUL and DEL included
      "a\x01\x08\x0e\x1b\x1c\x1d\x1e\x1f\x7f b"s, "\x1c"s, " \x1f "s, "a\0b"s, "\0"s,
      // case: the letters and the bytes beside 'A'..'Z' and 'a'..'z'
      "ABCDEFGHIJKLMNOPQRSTUVWXYZ"s, "@[`{ AZaz"s, "ctx:Docs:Hello   WORLD  "s, "MiXeD cAsE 123 !?"s,
      // runs that cross the 16-byte blocks, and a block that is nothing but spaces
      "ctx:global:0123 \t     \t    89abcdef  "s, "ctx:global:" + std::string(40, ' ') + "X"s,
      "abcdefghijklmno " + std::string(16, '\t') + " pqrstuvwxyz"s,
      std::string(15, 'A') + " " + std::string(15, 'B') + "  " + std::string(15, 'C'),
  };
  std::string all;  // every ASCII byte once
  for (int c = 0; c < 128; ++c) all += static_cast<char>(c);
  cases.push_back(all);
  cases.push_back(std::string(10000, 'Q'));
  std::string long_text;
  while (long_text.size() < 10000) long_text += "Vector  SEARCH\t\tfor Agents \n";
  cases.push_back(long_text);
  // A run of each length at each offset around the block edges.
  for (std::size_t at = 0; at < 40; ++at) {
    for (std::size_t run = 1; run <= 18; ++run) {
      std::string t(48, 'K');
      t.replace(at, std::min(run, t.size() - at), std::min(run, t.size() - at), ' ');
      cases.push_back(t);
    }
  }
  // Texts drawn from an alphabet heavy in whitespace and case, of every length up to 80.
  std::mt19937 rng(20240611);
  const std::string alphabet = " \t\n\v\f\r aZ:\x1f\x7f\x01";
  for (std::size_t len = 0; len <= 80; ++len) {
    for (int rep = 0; rep < 20; ++rep) {
      std::string t;
      for (std::size_t i = 0; i < len; ++i) t += alphabet[rng() % alphabet.size()];
      cases.push_back(t);
    }
  }
  for (const std::string& c : cases) {
    const auto fast = ascii_road(c);
    ASSERT_TRUE(fast.has_value()) << shown(c);
    EXPECT_EQ(*fast, cache::normalize_unicode(c)) << shown(c);
    EXPECT_EQ(cache::normalize_query(c), *fast) << shown(c);
  }
}

TEST(CacheKeyNormalize, AsciiRoadDeclinesAnyNonAsciiByte) {
  // One non-ASCII character at each position, inside a 16-byte block and in the tail; the
  // dispatching normaliser then answers as the full road does.
  for (const char* other : {"\u00A0", "\u00C4", "\u0130", "\xFF"}) {
    for (std::size_t at = 0; at <= 40; ++at) {
      std::string t = "Vector  SEARCH\tfor Agents  in PRODUCTION now";
      t.insert(at, other);
      EXPECT_FALSE(ascii_road(t).has_value()) << shown(t);
      EXPECT_EQ(cache::normalize_query(t), cache::normalize_unicode(t)) << shown(t);
    }
  }
  EXPECT_EQ(cache::normalize_unicode("  Stra\u00DFe\u00A0\u00A0 \u039F\u0394\u039F\u03A3\xFF "),
            "stra\u00DFe \u03BF\u03B4\u03BF\u03C2\uFFFD");
}

TEST(CacheKeyNormalize, EveryWhiteSpaceCodePointCollapses) {
  // Asked of the property itself, over every code point, so the full road's shortcuts may not
  // pass one over.
  int seen = 0;
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || !unicode::is_white_space(cp)) continue;
    ++seen;
    std::string t = "A";
    if (cp < 0x800) {
      t += static_cast<char>(0xC0 | (cp >> 6));
    } else {
      t += static_cast<char>(0xE0 | (cp >> 12));
      t += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    t += static_cast<char>(0x80 | (cp & 0x3F));
    const std::string doubled = t.substr(1) + t.substr(1);
    EXPECT_EQ(cache::normalize_unicode(t + doubled + "\u00C4"), "a \u00E4") << std::hex << static_cast<std::uint32_t>(cp);
  }
  EXPECT_EQ(seen, 19);  // U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
}

TEST(CacheKey, KeysAgreeWithAnOutsideBlake3) {
  // Expected digests: printf '%s' 'ctx:docs:hello world' | b3sum --no-names (b3sum 1.2.0).
  struct Case {
    const char* context;
    const char* query;
    const char* text;
    const char* hex;
  };
  const Case cases[] = {
      {"docs", "Hello   World", "ctx:docs:Hello   World",
       "63a6dfe78b1e956e76c7c3cdc7b84b1dedf844bfb56252a80a4697092d4b6cfd"},
      {"Docs", "hello world\u00A0", "ctx:Docs:hello world\u00A0",
       "63a6dfe78b1e956e76c7c3cdc7b84b1dedf844bfb56252a80a4697092d4b6cfd"},
      {"global", "", "ctx:global:", "8879044c508465c3aa1c2a6443204ec833b3c0c6e4efcb2fe5531807eba48e98"},
      {"docs", "  hello", "ctx:docs:  hello", "2650d4625484ed850a6c9252441b58c9512420736d31a91c832c1b9cf4976918"},
      {"a:b", "c", "ctx:a:b:c", "9067b2fab36e086f397b711d00461badd2426ecf1f5a35c3eeff0e8cc95a3f7c"},
      {"a", "b:c", "ctx:a:b:c", "9067b2fab36e086f397b711d00461badd2426ecf1f5a35c3eeff0e8cc95a3f7c"},
      {"x", "ΟΔΟΣ", "ctx:x:ΟΔΟΣ", "9da9f4e6f598db50d8ffd517cf9ae316dffff0e198ad32dba3d4261aabefb077"},
      {"x", "\u0130", "ctx:x:\u0130", "4291c8339d7107e809d235293ed22088edf15166f67071d9aa7069cfebe37aa5"},
  };
  for (const Case& c : cases) {
    auto [key, text] = CacheKey::from_query(c.context, c.query);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(key.to_hex(), c.hex) << c.text;
  }
}

TEST(CacheKey, KeyWithoutItsLabelIsTheSameKey) {
  const std::string long_ascii(600, 'W');
  const std::string long_other = std::string(300, 'W') + "\u00C4\u00A0" + std::string(300, 'w');
  const std::pair<const char*, std::string> cases[] = {
      {"docs", "Hello   World"}, {"Docs", "hello world\u00A0"}, {"global", ""},       {"x", "\u039F\u0394\u039F\u03A3"},
      {"x", "bad \xFF byte"},    {"global", long_ascii},            {"g", long_other}, {"A:b", " \t C "},
  };
  for (const auto& [context, query] : cases) {
    EXPECT_EQ(CacheKey::of_query(context, query), CacheKey::from_query(context, query).first) << query;
  }
}

TEST(CacheKey, DistinctTextsGiveDistinctKeys) {
  EXPECT_FALSE(CacheKey::from_query("docs", "  hello").first == CacheKey::from_query("docs", "hello").first);
  EXPECT_FALSE(CacheKey::from_query("docs", "hello\u200Bworld").first ==
               CacheKey::from_query("docs", "hello world").first);
  const std::string hex = CacheKey::from_query("any", "thing").first.to_hex();
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::proxy
