#include "common/unicode.h"

#include <gtest/gtest.h>

namespace quorvane::unicode {

TEST(Unicode, LowerCasing) {
  struct Case { const char* in; const char* out; } cases[] = {
      {"HeLLo", "hello"},
      {"\xC3\x84PFEL", "\xC3\xA4pfel"},                     // ÄPFEL
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},             // ΟΣ -> ος (final sigma)
      {"\xC4\xB0", "i\xCC\x87"},                            // İ -> i + combining dot (full mapping)
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(Unicode, TrimUsesWhiteSpaceProperty) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim("\xE3\x80\x80x\xC2\xA0"), "x");  // U+3000, U+00A0
  EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B is not White_Space
  EXPECT_EQ(trim(" \xE2\x80\xA8 "), "");             // U+2028
}

TEST(Unicode, LossyUtf8) {
  EXPECT_EQ(to_utf8_lossy("ok"), "ok");
  EXPECT_EQ(to_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_utf8_lossy("\xC3\xA4"), "\xC3\xA4");
}

// The body form reads every text as the copying one does, and keeps a valid body's own bytes.
TEST(Unicode, LossyUtf8OfABodyKeepsItWhenValid) {
  for (const std::string text :
       {"", "plain ascii", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "a\xFF" "b",
        "\xED\xA0\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xF4\x90\x80\x80", "\xF0\x9F\x98", "\xC3", "\x80x"}) {
    Body body;
    body.append(text.data(), text.size());
    EXPECT_EQ(to_utf8_lossy(std::move(body)), to_utf8_lossy(text)) << text;
  }
  for (std::size_t size : {std::size_t{4096}, Body::kOwnPagesFrom + 1}) {
    Body body;
    const std::string text(size, 'x');
    body.append(text.data(), text.size());
    body.append("\xE2\x82\xAC", 3);
    const char* bytes = body.data();
    const Body kept = to_utf8_lossy(std::move(body));
    EXPECT_EQ(kept.data(), bytes) << size;
  }
}

}  // namespace quorvane::unicode
