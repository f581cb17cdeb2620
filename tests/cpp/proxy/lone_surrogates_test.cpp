#include "proxy/lone_surrogates.h"

#include <gtest/gtest.h>

#include "proxy/elasticsearch.h"
#include "proxy/meilisearch.h"
#include "proxy/milvus.h"
#include "proxy/pinecone.h"
#include "proxy/qdrant.h"
#include "proxy/records_json.h"
#include "support/backend_answers.h"
#include "support/backend_fixture.h"

namespace quorvane::proxy {
namespace {

using test_support::hits_text;
using test_support::kBackends;
using test_support::kSlots;
using test_support::Backend;

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

TEST(LoneSurrogates, MendingTable) {
  struct Case {
    const char* text;
    const char* mended;  // nullptr: left as it is
  };
  const Case cases[] = {
      {R"(["\ud800"])", R"(["\ufffd"])"},
      {R"(["\udc00"])", R"(["\ufffd"])"},
      {R"({"\uDBFF":"\uDFFF\uD800"})", R"({"\ufffd":"\ufffd\ufffd"})"},
      {R"(["a\udc00\ud800b"])", R"(["a\ufffd\ufffdb"])"},
      {R"(["\ud800\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])"},
      {R"(["\ud800\u0041\ud800\n"])", R"(["\ufffd\u0041\ufffd\n"])"},
      {R"(["\ud800)", R"(["\ufffd)"},
      // Nothing to mend: pairs in order, other escapes, an escaped backslash before "ud800",
      // text outside strings, an escape cut short.
      {R"(["\ud83d\ude00","\uD83D\uDE00"])", nullptr},
      {R"(["\\ud800","\"\ud83d\ude00\\"])", nullptr},
      {R"([1,true,null,{"a":"\u00e9\t"}])", nullptr},
      {R"(\ud800)", nullptr},
      {R"(["\ud8"])", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = mend_lone_surrogates(c.text);
    if (c.mended == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.text << " became " << *got;
    } else {
      EXPECT_EQ(got.value_or("(left alone)"), c.mended) << c.text;
    }
  }
}

// A JSON string with lone surrogates, and the same text spelled without them.
struct Text {
  std::string lone;
  std::string same;
};
const Text kTexts[] = {
    {R"("\ud800")", R"("\ufffd")"},
    {R"("\udc00")", R"("\ufffd")"},
    {R"("a\udc00\ud800b")", R"("a\ufffd\ufffdb")"},
    {R"("\ud800\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},
    {R"("\uDBFF\u0041\n")", R"("\ufffdA\n")"},
};

TEST(LoneSurrogates, EveryBackendReadsThemAsTheReplacementCharacter) {
  // Each text in each place of each backend's answer: the answer reads as the same answer with
  // the text spelled without lone surrogates (kept fields hold U+FFFD, skipped keys change
  // nothing), never as a failed answer.
  for (const auto& backend : kBackends) {
    for (const auto& text : kTexts) {
      for (int slot = 0; slot < kSlots; ++slot) {
        std::string lone[kSlots] = {R"("i")", R"("c")", R"("k")", R"("v")", R"("s")"};
        std::string same[kSlots] = {R"("i")", R"("c")", R"("k")", R"("v")", R"("s")"};
        lone[slot] = text.lone;
        same[slot] = text.same;
        const std::string body = backend.answer(lone);
        const std::string want = hits_text(backend.decode(backend.answer(same)));
        ASSERT_NE(want, "parse") << backend.name << ": " << backend.answer(same);
        EXPECT_EQ(hits_text(backend.decode(body)), want) << backend.name << ": " << body;
      }
    }
  }
}

TEST(LoneSurrogates, KeptFieldsHoldTheReplacementCharacter) {
  const std::string r = kReplacement;
  struct Case {
    const Backend& backend;
    std::string expected;  // metadata as values (elasticsearch, meilisearch) or as JSON texts (pinecone)
  };
  const std::string slots[kSlots] = {R"("i\ud800")", R"("c\udc00")", R"("k\ud800")", R"("\udc00\ud800")",
                                     R"("\ud800")"};
  const Case cases[] = {
      {kBackends[0], "i" + r + "|1.0|c" + r + "|{\"k" + r + "\":\"" + r + r + "\"}"},
      {kBackends[1], "i" + r + "|0.0|c" + r + "|{\"k" + r + "\":\"" + r + r + "\"}"},
      {kBackends[4], "i" + r + "|0.5|c" + r + "|{\"k" + r + "\":\"\\\"" + r + r + "\\\"\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(hits_text(c.backend.decode(c.backend.answer(slots))), c.expected) << c.backend.name;
  // A pair in order stays the one character it spells.
  const std::string pair[kSlots] = {R"("\ud83d\ude00")", R"("c")", R"("k")", R"("v")", R"("s")"};
  EXPECT_EQ(hits_text(kBackends[4].decode(kBackends[4].answer(pair))), "\xF0\x9F\x98\x80|0.5|c|{\"k\":\"\\\"v\\\"\"}");
}

TEST(LoneSurrogates, MendedBeforeBigIntegersAreWidened) {
  // An answer with both reads as one with neither: the big integer is widened in the mended text,
  // never in the text as it came, whose lone surrogates the parser refuses.
  const std::string big = "100000000000000000000000";
  for (const auto& backend : kBackends) {
    for (int slot : {test_support::kMetaValue, test_support::kSkipped}) {
      std::string lone[kSlots] = {R"("i\ud800")", R"("c\udc00")", R"("k")", R"("v")", R"("s\ud800")"};
      std::string same[kSlots] = {R"("i\ufffd")", R"("c\ufffd")", R"("k")", R"("v")", R"("s\ufffd")"};
      lone[slot] = big;
      same[slot] = "1e23";
      const std::string want = hits_text(backend.decode(backend.answer(same)));
      ASSERT_NE(want, "parse") << backend.name << ": " << backend.answer(same);
      EXPECT_EQ(hits_text(backend.decode(backend.answer(lone))), want) << backend.name << ": " << backend.answer(lone);
    }
  }
}

TEST(LoneSurrogates, TheOwnProtocolReadsThemAsTheReplacementCharacter) {
  const std::string r = kReplacement;
  for (const auto& text : kTexts) {
    auto hit_of = [](const std::string& s) {
      return R"({"id":)" + s + R"(,"score":0.5,"content":)" + s + R"(,"metadata":{"k":)" + s + "," + s +
             R"(:1},"upstream_id":null,"extra":)" + s + "}";
    };
    auto answer = [&](const std::string& s) {
      return R"({"results":[)" + hit_of(s) + R"(],"cache_status":"miss","took_ms":1,"note":)" + s + "}";
    };
    const auto lone = read_query_response(answer(text.lone));
    const auto same = read_query_response(answer(text.same));
    ASSERT_TRUE(same.ok()) << answer(text.same);
    ASSERT_TRUE(lone.ok()) << answer(text.lone) << ": " << lone.error().message;
    ASSERT_EQ(lone->results.size(), 1u);
    const auto& hit = lone->results[0];
    EXPECT_EQ(hit.id, same->results[0].id);
    EXPECT_NE(hit.id.find(r), std::string::npos) << hit.id;
    EXPECT_EQ(hit.content, same->results[0].content);
    ASSERT_TRUE(hit.has_metadata());
    EXPECT_EQ(compact_json(*hit.metadata), compact_json(*same->results[0].metadata));
    // The plain list of hits takes the same road.
    const std::string list = "[" + hit_of(text.lone) + "]";
    const auto hits = read_search_results(list);
    ASSERT_TRUE(hits.ok()) << list;
    EXPECT_EQ((*hits)[0].id, hit.id);
  }
}

}  // namespace
}  // namespace quorvane::proxy
