#include "proxy/cache_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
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

// How many ':' bytes a text holds.
std::size_t colons(std::string_view s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), ':')); }

TEST(CacheKeyNormalize, NormalisingNeitherMakesNorRemovesAColon) {
  // A key tells a context from its text by counting colons in the normalised key text, which
  // holds only while normalising keeps every ':' byte and makes none. First the texts near a
  // colon that normalising changes most: broken UTF-8 (a lead byte or a cut sequence just before
  // it, a stray continuation byte after it), sigmas whose final form depends on what lies past
  // it, letters lower-cased into more than one code point, White_Space on both sides, and the
  // fullwidth colon, which stays what it is.
  const char* const texts[] = {
      "ctx:\xE2:q",           "ctx:a\xE2\x82:q",         "ctx:a\xF0\x9F\x98:q",  "ctx:\xC3:\x80q",
      "ctx:\xFF:\xFE:",       "ctx:a:\x80\x80",          "ctx:\xED\xA0\x80:q",   "ctx:\xF4\x90\x80\x80:q",
      "ctx:\u0391\u03A3:\u0392", "ctx:\u0391\u03A3:1",       "ctx:x:\u03A3",         "ctx:\u03A3:\u03A3:",
      "ctx:\u0130:\u0130",     "ctx:\u212A:\u212B",       "ctx: : :  ",           "ctx:\u00A0:\u3000:\u2028",
      "ctx:\t:\n:\r",          "ctx:a\uFF1Ab:c",          "ctx:A\xE2:\u03A3 \xFF",
  };
  for (const char* t : texts) {
    EXPECT_EQ(colons(cache::normalize_query(t)), colons(t)) << shown(t);
    EXPECT_EQ(colons(cache::normalize_unicode(t)), colons(t)) << shown(t);
  }
  // Then every code point, each after a capital sigma and before and after a colon, in texts of
  // 4,096 code points; and every byte that cannot start a character, alone before a colon.
  std::string text = "ctx:";
  std::size_t put = 0;
  auto check = [&] {
    EXPECT_EQ(colons(cache::normalize_query(text)), colons(text)) << "a text ending at U+" << std::hex << put;
    text = "ctx:";
  };
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string one;
    if (cp < 0x80) {
      one += static_cast<char>(cp);
    } else if (cp < 0x800) {
      one += static_cast<char>(0xC0 | (cp >> 6));
      one += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      one += static_cast<char>(0xE0 | (cp >> 12));
      one += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      one += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      one += static_cast<char>(0xF0 | (cp >> 18));
      one += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      one += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      one += static_cast<char>(0x80 | (cp & 0x3F));
    }
    text += "\u03A3" + one + ":" + one;
    put = cp;
    if ((cp & 4095) == 4095) check();
  }
  check();
  for (int b = 0x80; b <= 0xFF; ++b) {
    text = "ctx:A" + std::string(1, static_cast<char>(b)) + ":B" + std::string(1, static_cast<char>(b)) + ":";
    EXPECT_EQ(colons(cache::normalize_query(text)), 3u) << shown(text);
  }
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
  // Expected digests: printf '%s' 'ctx:docs:hello world' | b3sum --no-names (b3sum 1.2.0), of
  // the normalised key text written out by hand; for a context holding k ':' bytes, of "ctx/{k}:"
  // and that text after its "ctx:" (printf '%s' 'ctx/1:a:b:c' | b3sum --no-names).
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
      {"x", "ΟΔΟΣ", "ctx:x:ΟΔΟΣ", "9da9f4e6f598db50d8ffd517cf9ae316dffff0e198ad32dba3d4261aabefb077"},
      {"x", "\u0130", "ctx:x:\u0130", "4291c8339d7107e809d235293ed22088edf15166f67071d9aa7069cfebe37aa5"},
      // One label, two keys: the context without a ':' keeps the digest of its text.
      {"a", "b:c", "ctx:a:b:c", "9067b2fab36e086f397b711d00461badd2426ecf1f5a35c3eeff0e8cc95a3f7c"},  // ctx:a:b:c
      {"a:b", "c", "ctx:a:b:c", "97eda3673d42e19b0c60ea112f96379a78ad2961e2896748db2823532eb09794"},  // ctx/1:a:b:c
      {"global", "x:y", "ctx:global:x:y", "7562258037cd81fa5e2d7f83703036d2f14234a205d490587fddf9600fb0d4c1"},
      {"global:x", "y", "ctx:global:x:y", "0514a274c9eea359d192bd83d0f2d584ac46e241141ce069253309cf664218e8"},
      // ctx/1:tenant:42:hello world
      {"Tenant:42", "Hello\tWorld ", "ctx:Tenant:42:Hello\tWorld ",
       "908d83d9b0ca5bc09cbb27b7533ce7ba01b7f9baf18e3af82f8cfaff8d7f1a89"},
      // ctx/2:org:acme:research:rrf
      {"ORG:Acme:Research", "RRF", "ctx:ORG:Acme:Research:RRF",
       "992a0e28b211cb6eba8c686390660707ec9e30ff34e993b5d8289ffdea7f1bc7"},
      // ctx/1:team : search:x
      {"team \t:  Search", "X", "ctx:team \t:  Search:X",
       "2f7b693836ec2a752b2591bc3f020e1c531eba012276960a2d2cd629f60e78fb"},
      // ctx/11:a:b:c:d:e:f:g:h:i:j:k:l:q
      {"a:b:c:d:e:f:g:h:i:j:k:l", "Q", "ctx:a:b:c:d:e:f:g:h:i:j:k:l:Q",
       "049219b8a1a7314e60ad515492c1df5c260292d30a90e07f2fa183f989b5de42"},
      // ctx/1:σ:ä:x (the sigma is followed by a letter past the colon, so it is not final)
      {"Σ:Ä", "x", "ctx:Σ:Ä:x", "8f652eb10e0f14ef60b7a954399c5f89067a4acf98719a902fe7aefcd39b5130"},
      // ctx/1:tenant:42:straße οδος
      {"tenant:42", "Straße ΟΔΟΣ", "ctx:tenant:42:Straße ΟΔΟΣ",
       "1d2ddab1ff2c541e1ba3f197d136058be94c326f79109cace27b00611386565b"},
      {"A:B", "", "ctx:A:B:", "5ba6aced575b78c1e93fa3698578fbc6bbea56f186ea1784403f9267400cdc66"},  // ctx/1:a:b:
  };
  for (const Case& c : cases) {
    auto [key, text] = CacheKey::from_query(c.context, c.query);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(CacheKey::text_of(c.context, c.query), c.text);
    EXPECT_EQ(key.to_hex(), c.hex) << c.context << " / " << c.query;
    EXPECT_EQ(CacheKey::of_query(c.context, c.query).to_hex(), c.hex) << c.context << " / " << c.query;
  }
}

TEST(CacheKey, KeyWithoutItsLabelIsTheSameKey) {
  const std::string long_ascii(600, 'W');
  const std::string long_other = std::string(300, 'W') + "\u00C4\u00A0" + std::string(300, 'w');
  const std::pair<const char*, std::string> cases[] = {
      {"docs", "Hello   World"}, {"Docs", "hello world\u00A0"}, {"global", ""},       {"x", "\u039F\u0394\u039F\u03A3"},
      {"x", "bad \xFF byte"},    {"global", long_ascii},            {"g", long_other}, {"A:b", " \t C "},
      {"t:\u00C4", "x:y"},       {"a:b", long_ascii},               {"a:b:c", long_other}, {"\xFF:", ":\xFE"},
  };
  for (const auto& [context, query] : cases) {
    const CacheKey key = CacheKey::of_query(context, query);
    EXPECT_EQ(key, CacheKey::from_query(context, query).first) << context << " / " << query;
    // And the key of the normalised text, told how many colons the context held.
    EXPECT_EQ(key, CacheKey::of_normalized(cache::normalize_query(CacheKey::text_of(context, query)), colons(context)))
        << context << " / " << query;
  }
}

TEST(CacheKey, SplitsOfOneKeyTextAtItsColonsNeverShare) {
  // Each row asks texts whose key texts normalise alike, split at different colons: every split
  // names a context of its own, so each has a key of its own, whichever road builds it (ASCII
  // or not, on the stack or, past 512 bytes, not).
  const std::string long_text(600, 'w');
  const std::vector<std::vector<std::pair<std::string, std::string>>> rows = {
      {{"a:b", "c"}, {"a", "b:c"}},
      {{"global:x", "y"}, {"global", "x:y"}},
      {{"a", "b:c:d"}, {"a:b", "c:d"}, {"a:b:c", "d"}},
      {{"", ":::"}, {":", "::"}, {"::", ":"}, {":::", ""}},
      {{"Tenant:42", "Hello"}, {"tenant", "42:HELLO"}},
      {{"t\u00C4:x", "y"}, {"T\u00E4", "X:Y"}},
      {{"a:b", long_text}, {"a", "b:" + long_text}},
      {{"a:1", "2:3:4:5:6:7:8:9:10:11:12"}, {"a:1:2:3:4:5:6:7:8:9:10", "11:12"}},
  };
  for (const auto& row : rows) {
    const std::string text = cache::normalize_query(CacheKey::text_of(row[0].first, row[0].second));
    for (std::size_t i = 0; i < row.size(); ++i) {
      const auto& [context, query] = row[i];
      ASSERT_EQ(cache::normalize_query(CacheKey::text_of(context, query)), text) << context << " / " << query;
      for (std::size_t j = 0; j < i; ++j) {
        EXPECT_FALSE(CacheKey::of_query(context, query) == CacheKey::of_query(row[j].first, row[j].second))
            << "\"" << context << "\" / \"" << query << "\" shares with \"" << row[j].first << "\" / \""
            << row[j].second << "\"";
      }
    }
  }
}

TEST(CacheKey, CaseAndWhiteSpaceFoldWithinAContext) {
  // Each row is one entry: its asks share a key, with no ask of another row.
  const std::vector<std::vector<std::pair<std::string, std::string>>> rows = {
      {{"Docs", "Hello World"}, {"docs", "hello   world "}, {"DOCS", "Hello\u00A0World\n"}},
      {{"docs", "Hello World:"}, {"Docs", "hello world:\t"}},
      {{"Tenant:42", "Hello World"}, {"tenant:42", "hello\tworld\n"}, {"TENANT:42", "HELLO WORLD"}},
      {{"team : search", "x"}, {"Team  :\tSearch", "X"}, {"team\u00A0:\u3000search", "x "}},
      {{"team:search", "x"}, {"TEAM:SEARCH", "X"}},
      {{"\u03A3:\u00C4", "x"}, {"\u03C3:\u00E4", "X"}},
      {{"a:b", "c"}},
      {{"a", "b:c"}},
      {{"a:b", "c:d"}, {"A:B", "C:D"}},
  };
  std::vector<std::pair<CacheKey, std::size_t>> seen;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (const auto& [context, query] : rows[r]) {
      const CacheKey key = CacheKey::of_query(context, query);
      for (const auto& [other, other_row] : seen) {
        EXPECT_EQ(key == other, r == other_row) << "row " << r << " against row " << other_row << ": " << context
                                                << " / " << query;
      }
      seen.emplace_back(key, r);
    }
  }
}

TEST(CacheKey, KeysShareExactlyWhenNormalisedTextsAndContextColonsAgree) {
  // Short contexts and texts drawn from pieces heavy in colons, case, White_Space, sigmas, broken
  // UTF-8 and a look-alike colon: two asks share a key exactly when their normalised key texts
  // agree and their contexts hold as many colons.
  const char* const pieces[] = {":", ":", "a", "A", " ", "\t", "\u00A0", "\u03A3", "\u03C3", "\u03C2",
                                "\xE2", "\xE2\x82", "\uFF1A", "\u0130", "i\u0307", "\xFF", "b"};
  std::mt19937 rng(7);
  auto draw = [&] {
    std::string s;
    for (std::size_t n = rng() % 4; n > 0; --n) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  std::map<std::pair<std::string, std::size_t>, CacheKey> key_of_class;
  std::unordered_map<CacheKey, std::pair<std::string, std::size_t>> class_of_key;
  std::size_t shared = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string context = draw(), query = draw();
    const std::pair<std::string, std::size_t> cls{cache::normalize_query(CacheKey::text_of(context, query)),
                                                  colons(context)};
    const CacheKey key = CacheKey::of_query(context, query);
    const auto [k, new_class] = key_of_class.try_emplace(cls, key);
    if (!new_class) {
      ++shared;
      EXPECT_EQ(k->second, key) << shown(context) << " / " << shown(query);
    }
    const auto [c, new_key] = class_of_key.try_emplace(key, cls);
    if (!new_key) {
      EXPECT_EQ(c->second, cls) << shown(context) << " / " << shown(query);
    }
  }
  EXPECT_GT(shared, 1000u);  // the draw asks many alike, so the first half of the claim is tried
  EXPECT_EQ(key_of_class.size(), class_of_key.size());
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
