#include "proxy/upstream_json.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorvane::proxy::upstream {
namespace {

// What `text` reads as: its compact text, or "refused".
std::string reads_as(std::string_view text) {
  auto r = with_json<std::string>(text, [](Element e) { return compact_text(e); });
  return r ? *r : std::string("refused");
}

TEST(UpstreamJsonTest, ReaderAcceptsOneValueOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\r\n{\"a\":1} \n", R"({"a":1})"},
      {R"({"b":[1,-2,1.5,true,null,"x\"y"],"a":{"z":1,"y":2}})", R"({"a":{"y":2,"z":1},"b":[1,-2,1.5,true,null,"x\"y"]})"},
      {R"("\u00e9\ud83d\ude00")", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {R"(18446744073709551615)", "18446744073709551615"},
      {R"(3.0)", "3.0"},
      // Integers beyond 64 bits read as the nearest double, also inside containers; strings
      // that look like them stay untouched.
      {R"([100000000000000000000000,-9223372036854775809,"100000000000000000000000",1])",
       R"([9.999999999999999e+22,-9.223372036854776e+18,"100000000000000000000000",1])"},
      {R"({"a\"1":18446744073709551616})", R"({"a\"1":1.8446744073709552e+19})"},
      {R"([0.123456789012345678901234,1.5e3,100000000000000000000000])", R"([0.12345678901234568,1500.0,9.999999999999999e+22])"},
      {R"([1e400])", "refused"},
      {R"([100000000000000000000000 x])", "refused"},
      {R"({"a":1} x)", "refused"},
      {R"({"a":1}{"a":1})", "refused"},
      {R"(1 2)", "refused"},
      {R"({"a":1)", "refused"},
      {"", "refused"},
      {"   ", "refused"},
      {"\"bad\xFF\"", "refused"},
      {"{\"a\":NaN}", "refused"},
      {"[1,]", "refused"},
      {"'a'", "refused"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(reads_as(text), expected) << text;
}

TEST(UpstreamJsonTest, NestingIsBoundedWithoutRecursion) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NE(reads_as(nested(127)), "refused");
  EXPECT_EQ(reads_as(nested(128)), "refused");
  EXPECT_EQ(reads_as(nested(100000)), "refused");
  EXPECT_EQ(reads_as(std::string(1 << 20, '[')), "refused");
  // Answers above the warm parser's size go through a parser of their own, and read the same.
  std::string big = "[";
  for (int i = 0; i < 20000; ++i) big += i ? ",\"0123456789\"" : "\"0123456789\"";
  big += "]";
  auto n = with_json<std::size_t>(big, [](Element e) { return simdjson::dom::array(e).size(); });
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 20000u);
  EXPECT_EQ(reads_as("[1]"), "[1]");
}

// The bound is the same whichever parser reads the answer (the warm one, or one of its own for
// a large answer) and whether the answer reads at once or only once mended (a lone surrogate, an
// integer beyond 64 bits), and the innermost container empty or holding a value.
TEST(UpstreamJsonTest, NestingBoundHoldsOnEveryPath) {
  const std::string pads[] = {"", std::string(70000, 'p')};
  const std::string lead[] = {R"("a")", R"("\ud800")", "100000000000000000000000"};
  const char* const innermost[] = {"[]", "[1]", "{}", R"({"x":1})"};
  for (const auto& pad : pads) {
    for (const auto& first : lead) {
      for (const std::string inner : innermost) {
        for (const int total : {126, 127, 128, 129}) {
          // [first,"pad",[[...inner...]]]: the innermost container at level `total`.
          const std::string text = "[" + first + ",\"" + pad + "\"," + std::string(total - 2, '[') + inner +
                                   std::string(total - 2, ']') + "]";
          // What the answer read as: its first value, how deep its innermost container stands and
          // that container.
          auto r = with_json<std::string>(text, [](Element e) {
            int levels = 2;
            Element x = e.at(2);
            while (x.is_array() && simdjson::dom::array(x).size() == 1 && !x.at(0).is_int64()) {
              x = x.at(0);
              ++levels;
            }
            return compact_text(e.at(0)) + " " + std::to_string(levels) + " " + compact_text(x);
          });
          const std::string name = first + " padded " + std::to_string(pad.size()) + " ending " + inner + " at " +
                                   std::to_string(total);
          ASSERT_EQ(r.ok(), total < 128) << name;
          if (r.ok()) {
            const std::string read_first = first == lead[0]   ? first
                                           : first == lead[1] ? "\"\xEF\xBF\xBD\""
                                                              : "9.999999999999999e+22";
            EXPECT_EQ(*r, read_first + " " + std::to_string(total) + " " + inner) << name;
          } else {
            EXPECT_EQ(r.error().message, simdjson::error_message(simdjson::DEPTH_ERROR)) << name;
          }
        }
      }
    }
  }
}

// The parse alone keeps the rule for every answer nested less than 127 levels deep, small or
// large: the pass that looks through the text runs only after one nested that far.
TEST(UpstreamJsonTest, OnlyDeepAnswersAreLookedThroughAgain) {
  const std::string pad(70000, 'p');
  const std::pair<std::string, bool> cases[] = {
      {R"({"hits":[{"id":1,"content":"a\\\"[["}]})", true},
      {"[\"" + pad + "\",[]]", true},
      {std::string(126, '[') + "[]" + std::string(126, ']'), true},   // 127 levels, the innermost empty
      {std::string(126, '[') + "1" + std::string(126, ']'), true},    // 126 levels
      {std::string(126, '[') + "[1]" + std::string(126, ']'), false}, // 127 levels, the innermost holding a value
      {"[\"" + pad + "\"," + std::string(125, '[') + "[1]" + std::string(125, ']') + "]", false},
  };
  for (const auto& [text, settled] : cases) {
    detail::ParserLease lease(text.size());
    Element root;
    ASSERT_EQ(lease.parse(text, root), simdjson::SUCCESS) << text.substr(0, 40);
    EXPECT_EQ(lease.settled(), settled) << text.substr(0, 40);
  }
}

TEST(UpstreamJsonTest, HitPieces) {
  struct Case {
    std::string value;
    std::string content;
    std::string number;
    std::optional<float> f32;
  };
  const Case cases[] = {
      {R"({"content":"c","text":"t"})", "c", "", std::nullopt},
      {R"({"body":"b","text":"t"})", "t", "", std::nullopt},
      {R"({"text":5,"body":"b"})", "", "", std::nullopt},
      {R"(["content"])", "", "", std::nullopt},
      {"7", "", "7", 7.0f},
      {"-3", "", "-3", -3.0f},
      {"2.0", "", "2", 2.0f},
      {"1.5", "", "1.5", 1.5f},
      {"1.5e-7", "", "0.00000015", 1.5e-7f},
      {"-0.25", "", "-0.25", -0.25f},
      {"123.456", "", "123.456", 123.456f},
      {"0.0", "", "0", 0.0f},
      {"1e21", "", "1000000000000000000000", 1e21f},
      {"100000000000000000000000", "", "100000000000000000000000", 1e23f},
      {"1e300", "", std::string("1") + std::string(300, '0'), std::numeric_limits<float>::infinity()},
      {"-1e300", "", "-1" + std::string(300, '0'), -std::numeric_limits<float>::infinity()},
      {"\"5\"", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = with_json<bool>(c.value, [&](Element e) {
      EXPECT_EQ(content_of(e), c.content) << c.value;
      EXPECT_EQ(number_text(e), c.number) << c.value;
      EXPECT_EQ(as_f32(e), c.f32) << c.value;
      return true;
    });
    EXPECT_TRUE(r.ok()) << c.value;
  }
  auto texts = with_json<json>(R"({"text":"x","lang":"en","n":3,"f":0.5,"o":{"b":1,"a":[null]},"body":1})",
                               [](Element e) { return metadata_as_texts(e, kContentKeys); });
  ASSERT_TRUE(texts.ok());
  EXPECT_EQ(compact_json(*texts), R"({"f":"0.5","lang":"\"en\"","n":"3","o":"{\"a\":[null],\"b\":1}"})");
  EXPECT_EQ(clamp_unit(-0.1f), 0.0f);
  EXPECT_EQ(clamp_unit(1.2f), 1.0f);
  EXPECT_EQ(clamp_unit(0.25f), 0.25f);
}

TEST(UpstreamJsonTest, BodyWriter) {
  JsonOut b;
  const std::vector<std::string> fields{"a", "b\"c"};
  const std::vector<float> v{0.1f, 1.0f, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()};
  b.begin_object().key("x").str("q\xFF").key("v").f32s(v).key("f").strs(fields).key("e").strs({});
  b.key("o").begin_object().key("n").u64(18446744073709551615ull).key("t").boolean(true).end_object().end_object();
  EXPECT_EQ(b.take(), "{\"x\":\"q\xEF\xBF\xBD\",\"v\":[0.1,1.0,null,null],\"f\":[\"a\",\"b\\\"c\"],\"e\":[],"
                      "\"o\":{\"n\":18446744073709551615,\"t\":true}}");
}

}  // namespace
}  // namespace quorvane::proxy::upstream
