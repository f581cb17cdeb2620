/*
 * Tests the TOML reader directly: parse and find, value spans, full-width integers, flagged
 * floats, redefinition errors, and render_error's framed messages with credential masking. The
 * helper `at` walks a parsed tree along a mixed path of keys and array indices. parse_ok turns a
 * failed parse into a recorded failure, so one bad case does not stop the loop. Each expectation
 * streams its document so the failing case is named.
 */
#include "config/toml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>
#include <vector>

namespace toml = quorvane::config::toml;

namespace {

using Step = std::variant<std::string, std::size_t>;

// Throws runtime_error on a missing key; an index out of range throws from vector::at.
const toml::Value& at(const toml::Value& root, const std::vector<Step>& path) {
  const toml::Value* v = &root;
  for (const auto& step : path) {
    if (const auto* key = std::get_if<std::string>(&step)) {
      v = v->find(*key);
      if (v == nullptr) throw std::runtime_error("no key " + *key);
    } else {
      v = &v->array.at(std::get<std::size_t>(step));
    }
  }
  return *v;
}

toml::Value parse_ok(const std::string& doc) {
  auto parsed = toml::parse(doc);
  if (!parsed) ADD_FAILURE() << doc << "\n" << parsed.error().message;
  // On failure this returns an empty Value, so the caller's lookup fails on that case alone.
  return parsed ? std::move(parsed).value() : toml::Value{};
}

TEST(TomlReader, SpansCoverTheValueAsWritten) {
  struct Case {
    std::string doc;
    std::vector<Step> path;
    std::string text;
  };
  // A table's span is its header, such as "[t]". An implicit table made by "[a.b]" spans just its
  // key "a" until an explicit "[a]" header claims it. A dotted-key table spans its key segment,
  // and an array of tables spans its first header.
  const std::vector<Case> cases = {
      {"a = \"x\" # c", {"a"}, "\"x\""},
      {"a = 0x1F\n", {"a"}, "0x1F"},
      {"a = -1_000.5e3", {"a"}, "-1_000.5e3"},
      {"a = [1, [2]]", {"a"}, "[1, [2]]"},
      {"a = [1, [2]]", {"a", std::size_t{1}}, "[2]"},
      {"a = { b = 'x', c = true }", {"a"}, "{ b = 'x', c = true }"},
      {"a = { b = 'x', c = true }", {"a", "c"}, "true"},
      {"a = \"\"\"\nline\n\"\"\"\n", {"a"}, "\"\"\"\nline\n\"\"\""},
      {"\"é\" = 'ü'", {"é"}, "'ü'"},
      {"d = 1979-05-27 07:32:00Z", {"d"}, "1979-05-27 07:32:00Z"},
      {"x = 1\n[t]\ny = 2", {"t"}, "[t]"},
      {"[ a . b ]\n", {"a", "b"}, "[ a . b ]"},
      {"[a.b]\n", {"a"}, "a"},
      {"[a.b]\n[a]\n", {"a"}, "[a]"},
      {"x.y.z = 1", {"x", "y"}, "y"},
      {"[[arr]]\n[[arr]]\nk = 1", {"arr"}, "[[arr]]"},
      {"[[arr]]\n[[arr]]\nk = 1", {"arr", std::size_t{1}, "k"}, "1"},
  };
  for (const auto& c : cases) {
    auto root = parse_ok(c.doc);
    const auto& v = at(root, c.path);
    // The check on the end comes first, so a span past the document fails here instead of inside
    // substr.
    ASSERT_LE(v.span.end, c.doc.size()) << c.doc;
    EXPECT_EQ(c.doc.substr(v.span.begin, v.span.end - v.span.begin), c.text) << c.doc;
  }
}

TEST(TomlReader, TablesListKeysInByteOrder) {
  // Keys are sorted by byte: uppercase comes before lowercase, "" sorts first, and "é" sorts last
  // because its UTF-8 lead byte is above ASCII. Inline tables are sorted the same way.
  auto root = parse_ok("b = 1\na = 2\n\"B\" = 3\n\"é\" = 4\na0 = 5\n\"\" = 6\nt = { y = 1, x = 2 }\n[z]\n[A]\n");
  std::vector<std::string> keys;
  for (const auto& [k, v] : root.table) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "A", "B", "a", "a0", "b", "t", "z", "é"}));
  const auto& t = *root.find("t");
  ASSERT_EQ(t.table.size(), 2u);
  EXPECT_EQ(t.table[0].first, "x");
  EXPECT_EQ(root.find("missing"), nullptr);
  EXPECT_EQ(root.find("a")->integer.magnitude, 2u);
}

TEST(TomlReader, IntegersKeepTheirFullWidth) {
  struct Case {
    std::string literal;
    std::string decimal;
    bool overflowed;
  };
  // Magnitudes hold up to 2^128-1 with a separate sign, so negatives reach -2^127. One past either
  // limit sets `overflowed`, and to_decimal then prints "overflow" or "-overflow".
  const std::vector<Case> cases = {
      {"9223372036854775807", "9223372036854775807", false},
      {"9223372036854775808", "9223372036854775808", false},
      {"18446744073709551615", "18446744073709551615", false},
      {"18446744073709551616", "18446744073709551616", false},
      {"-9223372036854775809", "-9223372036854775809", false},
      {"340282366920938463463374607431768211455", "340282366920938463463374607431768211455", false},
      {"0xffff_ffff_ffff_ffff_ffff_ffff_ffff_ffff", "340282366920938463463374607431768211455", false},
      {"-170141183460469231731687303715884105728", "-170141183460469231731687303715884105728", false},
      {"340282366920938463463374607431768211456", "overflow", true},
      {"-170141183460469231731687303715884105729", "-overflow", true},
      {"0o777", "511", false},
      {"0b1010", "10", false},
      {"-0", "0", false},
      {"+42", "42", false},
  };
  for (const auto& c : cases) {
    auto root = parse_ok("n = " + c.literal);
    const auto& v = *root.find("n");
    ASSERT_EQ(v.kind, toml::Kind::Integer) << c.literal;
    EXPECT_EQ(toml::to_decimal(v.integer), c.decimal) << c.literal;
    EXPECT_EQ(v.integer.overflowed, c.overflowed) << c.literal;
  }
}

TEST(TomlReader, FloatsFlagOnlyFiniteLiteralsThatOverflow) {
  struct Case {
    std::string literal;
    double value;
    bool overflowed;
  };
  const double inf = INFINITY;
  // Only a finite literal that rounds to infinity is flagged; a literal "inf" is not. Underflow to
  // zero is not flagged either.
  const std::vector<Case> cases = {
      {"1e999", inf, true},         {"-1.5e400", -inf, true}, {"1.8e308", inf, true},
      {"1.7976931348623157e308", 1.7976931348623157e308, false},
      {"inf", inf, false},          {"-inf", -inf, false},    {"1e-999", 0.0, false},
      {"6.25e-1", 0.625, false},    {"1_0.0_1", 10.01, false},
  };
  for (const auto& c : cases) {
    auto root = parse_ok("x = " + c.literal);
    const auto& v = *root.find("x");
    ASSERT_EQ(v.kind, toml::Kind::Float) << c.literal;
    EXPECT_EQ(v.number, c.value) << c.literal;
    EXPECT_EQ(v.float_overflowed, c.overflowed) << c.literal;
  }
  auto nan = parse_ok("x = nan");
  EXPECT_TRUE(std::isnan(nan.find("x")->number));
}

TEST(TomlReader, TomlOneOneSyntax) {
  // TOML 1.1 forms: a multi-line inline table with a comment and a trailing comma, the \e and \xHH
  // escapes, and a time without seconds kept as text.
  auto root = parse_ok("t = {\n  a = \"\\e\\x41\", # note\n  b = 07:32,\n}\n");
  const auto& t = *root.find("t");
  EXPECT_EQ(t.find("a")->text, "\x1b" "A");
  EXPECT_EQ(t.find("b")->kind, toml::Kind::DateTime);
  EXPECT_EQ(t.find("b")->text, "07:32");
}

TEST(TomlReader, RefusesRedefinitionsAtTheOffendingPlace) {
  struct Case {
    std::string doc;
    std::string message;
    std::string at;  // the text the error span starts with
  };
  // For "a = " the error span starts at the end of the document, so the expected remainder is
  // empty.
  const std::vector<Case> cases = {
      {"a = 1\na = 2", "duplicate key `a`", "a = 2"},
      {"[t]\nx = 1\n[t]", "duplicate table `t`", "[t]"},
      {"a.b = 1\n[a]", "table `a` was already defined by dotted keys", "[a]"},
      {"a = {b = 1}\na.c = 2", "cannot extend inline table `a`", "a.c = 2"},
      {"a = []\n[[a]]", "cannot append to array `a`", "[[a]]"},
      {"[[a]]\n[a]", "`a` is already an array of tables", "[a]"},
      {"a = 1\n[a.b]", "cannot extend value `a` with a table", "a.b]"},
      {"\"x y\" = 1\n\"x y\" = 2", "duplicate key `\"x y\"`", "\"x y\" = 2"},
      {"a = 1 b", "expected a newline or end of document", "b"},
      {"a = ", "expected a value", ""},
  };
  for (const auto& c : cases) {
    auto parsed = toml::parse(c.doc);
    ASSERT_FALSE(parsed) << c.doc;
    EXPECT_EQ(parsed.error().message, c.message) << c.doc;
    ASSERT_TRUE(parsed.error().span) << c.doc;
    EXPECT_EQ(c.doc.substr(parsed.error().span->begin), c.at) << c.doc;
  }
}

TEST(TomlReader, RenderErrorPointsAtTheSpan) {
  struct Case {
    std::string doc;
    std::optional<toml::Span> span;
    std::vector<std::string> path;
    std::string expected;
  };
  std::string ten_lines;
  for (int i = 1; i < 12; ++i) {
    const std::string n = std::to_string(i);
    ten_lines.append("k").append(n).append(" = ").append(n).append("\n");
  }
  const std::vector<Case> cases = {
      {"a = 1\nport = \"x\"\n", toml::Span{13, 16}, {},
       "TOML parse error at line 2, column 8\n  |\n2 | port = \"x\"\n  |        ^^^\nboom\n"},
      // columns count characters, carets count bytes
      {"\"é\" = 'ü'", toml::Span{7, 11}, {},
       "TOML parse error at line 1, column 7\n  |\n1 | \"é\" = 'ü'\n  |       ^^^^\nboom\n"},
      // a span running past the line is cut there
      {"a = [1,\n2]\n", toml::Span{4, 10}, {},
       "TOML parse error at line 1, column 5\n  |\n1 | a = [1,\n  |     ^^^\nboom\n"},
      // an empty span still shows one caret, also at the end of the document
      {"a = ", toml::Span{4, 4}, {}, "TOML parse error at line 1, column 5\n  |\n1 | a = \n  |     ^\nboom\n"},
      {ten_lines, toml::Span{ten_lines.find("k10"), ten_lines.find("k10") + 3}, {},
       "TOML parse error at line 10, column 1\n   |\n10 | k10 = 10\n   | ^^^\nboom\n"},
      {"a = 1\r\nb = x\r\n", toml::Span{11, 12}, {},
       "TOML parse error at line 2, column 5\n  |\n2 | b = x\n  |     ^\nboom\n"},
      {"", std::nullopt, {}, "boom\n"},
      {"", std::nullopt, {"proxy", "cdc", "buffer_size"}, "boom\nin `proxy.cdc.buffer_size`\n"},
      {"a = 1", toml::Span{0, 1}, {"a"}, "TOML parse error at line 1, column 1\n  |\n1 | a = 1\n  | ^\nboom\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toml::render_error(c.doc, c.span, "boom", c.path), c.expected) << c.doc;
  }
}

TEST(TomlReader, RenderedLinesHideCredentials) {
  // Values after an api_key or shared_secret key are masked one star per character, up to the next
  // comma or the end of the value. Only the exact key name counts, so my_api_key_name stays
  // visible. In a URL only user-info before the host is masked; an '@' in the path is left alone.
  const std::pair<std::string, std::string> cases[] = {
      {"api_key = \"sk-live-123\" x", "api_key = \"***********\" x"},
      {"shared_secret = 'pässwörd", "shared_secret = '********"},
      {"peer = { shared_secret = \"\"\"abc\"\"\", node_id = \"n\" } x", "peer = { shared_secret = \"\"\"***\"\"\", node_id = \"n\" } x"},
      {"\"api_key\" = 12 34, x", "\"api_key\" = *****, x"},
      {"url = \"https://user:pw@host/p\" x", "url = \"https://*******@host/p\" x"},
      {"my_api_key_name = \"visible\" x", "my_api_key_name = \"visible\" x"},
      {"url = \"http://host/a@b\" x", "url = \"http://host/a@b\" x"},
  };
  for (const auto& [line, shown] : cases) {
    const std::string out = toml::render_error(line, toml::Span{0, 1}, "boom");
    EXPECT_NE(out.find("1 | " + shown + "\n"), std::string::npos) << out;
  }
  // A parse error on a credential's line, end to end.
  const std::string doc = "[proxy.security]\napi_key = \"sk-secret\" trailing\n";
  // The trailing text makes this a parse error on the credential's own line, so the rendered line
  // passes through the masking.
  auto parsed = toml::parse(doc);
  ASSERT_FALSE(parsed);
  const std::string out = toml::render_error(doc, parsed.error().span, parsed.error().message);
  EXPECT_EQ(out.find("sk-secret"), std::string::npos) << out;
}

TEST(TomlReader, HostileInputFailsCleanly) {
  // Deep nesting, an invalid UTF-8 byte, an embedded NUL and a lone surrogate escape must each
  // give an error result.
  const std::vector<std::string> docs = {
      "a = " + std::string(100000, '['),
      "a = " + std::string(100000, '{'),
      std::string("a = \"\xff\""),
      std::string("a = 1\0", 6),
      "a = \"\\uD800\"",
  };
  for (const auto& doc : docs) {
    auto parsed = toml::parse(doc);
    EXPECT_FALSE(parsed) << doc.substr(0, 20);
  }
}

}  // namespace
