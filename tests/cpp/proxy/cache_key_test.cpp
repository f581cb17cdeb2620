#include "proxy/cache_key.h"

#include <gtest/gtest.h>

#include <string>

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
