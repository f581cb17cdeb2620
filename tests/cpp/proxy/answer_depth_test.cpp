// Every backend's reader, the own protocol's included, reads containers nested 127 levels deep
// and refuses 128, wherever in the answer the nesting is and whatever the innermost holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "proxy/records_json.h"
#include "support/backend_answers.h"
#include "support/backend_fixture.h"

namespace quorvane::proxy {
namespace {

using test_support::hits_text;
using test_support::kBackends;
using test_support::kSlots;

// How many containers are open, at most, where `marker` stands in `text`.
int depth_at(const std::string& text, const std::string& marker) {
  int depth = 0, most = -1;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, marker.size(), marker) == 0) most = std::max(most, depth);
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return most;
}

struct Reader {
  std::string name;
  std::function<std::string(const std::string& value)> answer;  // an answer with `value` in a free-form place
  std::function<bool(const std::string& answer)> reads;
};

std::vector<Reader> readers() {
  std::vector<Reader> out;
  for (const auto& b : kBackends) {
    for (int slot : {test_support::kMetaValue, test_support::kSkipped}) {
      out.push_back({std::string(b.name) + (slot == test_support::kSkipped ? " (skipped place)" : ""),
                     [&b, slot](const std::string& value) {
                       std::string s[kSlots] = {R"("i")", R"("c")", R"("k")", R"("v")", R"("s")"};
                       s[slot] = value;
                       return b.answer(s);
                     },
                     [&b](const std::string& answer) { return hits_text(b.decode(answer)) != "parse"; }});
    }
  }
  out.push_back({"own protocol",
                 [](const std::string& value) {
                   return R"({"results":[{"id":"a","score":0.5,"content":"c","metadata":{"k":)" + value +
                          R"(}}],"cache_status":"miss","took_ms":1})";
                 },
                 [](const std::string& answer) { return read_query_response(answer).ok(); }});
  return out;
}

// Reads `r`'s answer with containers nested 126, 127 and 128 levels deep in its free-form place,
// `before` (a value and a comma, or nothing) standing just inside the outermost of them; only 128
// is refused. The innermost container is empty, or holds a value: the parser bounds the two
// differently.
void expect_127_read_128_refused(const Reader& r, const std::string& before) {
  const std::string marker = R"("depth marker")";
  const std::pair<const char*, const char*> innermost[] = {{"[", "]"}, {"[1", "]"}, {"{\"x\":{", "}}"}};
  const int around = depth_at(r.answer(marker), marker);
  ASSERT_GT(around, 0) << r.name;
  for (const auto& [open, close] : innermost) {
    const int inner_levels = std::string_view(open).starts_with("{") ? 2 : 1;
    for (const int total : {126, 127, 128}) {
      const int outer = total - around - inner_levels;
      ASSERT_GT(outer, 0) << r.name;
      const std::string value = std::string(outer, '[') + before + open + close + std::string(outer, ']');
      const auto answer = r.answer(value);
      ASSERT_EQ(depth_at(answer + marker, marker), 0) << r.name << " " << before;  // every container closed
      EXPECT_EQ(r.reads(answer), total < 128)
          << r.name << " at depth " << total << " ending " << open << close << " after " << before;
    }
  }
}

TEST(AnswerDepth, EveryReaderReads127LevelsAndRefuses128) {
  for (const auto& r : readers()) expect_127_read_128_refused(r, "");
}

// Brackets inside strings are text, not nesting, however the string around them is escaped: a
// string that ends in an escaped backslash ends at its next quote, an escaped quote does not
// end one.
TEST(AnswerDepth, BracketsInsideStringsDoNotCount) {
  const std::string strings[] = {
      R"("a\\")",           // ends in an escaped backslash, brackets follow
      R"("\\\\")",          // two of them
      R"("\\\\\\")",        // three: an even run of backslashes before the quote
      R"("\"]]]]]")",       // an escaped quote, closing brackets after it
      R"("\\\"]]]]]")",     // an escaped backslash, then an escaped quote
      R"("[[[[{{{{")",      // opening brackets
      R"("\\","]]]]]")",    // two strings, the first ending in an escaped backslash
  };
  for (const auto& r : readers()) {
    for (const auto& s : strings) expect_127_read_128_refused(r, s + ",");
  }
}

}  // namespace
}  // namespace quorvane::proxy
