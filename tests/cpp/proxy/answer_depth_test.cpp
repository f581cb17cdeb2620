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

TEST(AnswerDepth, EveryReaderReads127LevelsAndRefuses128) {
  const std::string marker = R"("depth marker")";
  // The innermost container empty, or holding a value: the parser bounds the two differently.
  const std::pair<const char*, const char*> innermost[] = {{"[", "]"}, {"[1", "]"}, {"{\"x\":{", "}}"}};
  for (const auto& r : readers()) {
    const int around = depth_at(r.answer(marker), marker);
    ASSERT_GT(around, 0) << r.name;
    for (const auto& [open, close] : innermost) {
      const int inner_levels = std::string_view(open).starts_with("{") ? 2 : 1;
      for (const int total : {126, 127, 128}) {
        const int outer = total - around - inner_levels;
        const std::string value = std::string(outer, '[') + open + close + std::string(outer, ']');
        const auto answer = r.answer(value);
        ASSERT_EQ(depth_at(answer + marker, marker), 0) << r.name;  // every container closed
        EXPECT_EQ(r.reads(answer), total < 128) << r.name << " at depth " << total << " ending " << open << close;
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::proxy
