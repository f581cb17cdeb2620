/*
 * Tests the JSON layer for query responses. `read_query_response` reads a full response in its
 * object or array form, `read_search_results` reads a bare list of hits, `read_wrapper` reads a
 * results wrapper, and `read_response_or_wrapper` tries both in one reading. `to_json` and
 * `format_f32` write responses out. The tables pin down strict parsing: duplicate keys, trailing
 * bytes, non-JSON whitespace, integer ranges and a nesting limit all refuse the text. The write
 * tests check float formatting, the fields left out when absent, and that written text reads back
 * equal.
 */
#include "proxy/records_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace quorvane::proxy {
namespace {

// Gives `levels` nested empty arrays; for example, 3 gives "[[[]]]".
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(RecordsJson, ReadsResponses) {
  struct Case {
    const char* text;
    QueryResponse want;
  };
  // Fields are in the order id, score, content, metadata, upstream_id, matching the order
  // `to_json` writes them.
  SearchResult plain{"a", 0.5f, "c", std::nullopt, std::nullopt};
  SearchResult no_id{"", 1.0f, "c", std::nullopt, std::nullopt};
  SearchResult with_meta{"a", 0.5f, "c", nlohmann::json::object(), std::string("up")};
  // Beyond the largest float but within a double: the nearest float is an infinity.
  SearchResult huge{"a", std::numeric_limits<float>::infinity(), "c", std::nullopt, std::nullopt};
  // Just above the midpoint of 1 and the next float: a double would land on the midpoint and round to 1.
  SearchResult above_mid{"a", std::nextafter(1.0f, 2.0f), "c", std::nullopt, std::nullopt};
  // Expected responses are results, cache status, took_ms, generated_at and miss reason. A status
  // or reason may be a lowercase string or a one-key object whose value is null. Null metadata and
  // a null generated_at read as absent. Unknown keys, even ones holding a nested `results`, are
  // skipped. The array form is [hits, status, took_ms, generated_at?, miss_reason?], with each hit
  // as [id, score, content, metadata?, upstream_id?]. A missing id reads as "".
  const Case cases[] = {
      {R"({"results":[],"cache_status":"miss","took_ms":0})", {{}, CacheStatus::Miss, 0, {}, {}}},
      {" \t\r\n{\"results\":[],\"cache_status\":\"hit\",\"took_ms\":7} \n", {{}, CacheStatus::Hit, 7, {}, {}}},
      {R"({"results":[{"id":"a","score":0.5,"content":"c"}],"cache_status":"stale","took_ms":1,"generated_at":9,"miss_reason":"expired"})",
       {{plain}, CacheStatus::Stale, 1, 9, MissReason::Expired}},
      {R"({"results":[{"score":1,"content":"c","metadata":null}],"cache_status":{"frozen":null},"took_ms":2,"generated_at":null,"miss_reason":{"circuit_open":null}})",
       {{no_id}, CacheStatus::Frozen, 2, {}, MissReason::CircuitOpen}},
      {R"({"results":[{"id":"a","score":0.5,"content":"c","metadata":{},"upstream_id":"up"}],"cache_status":"miss","took_ms":3,"upstream":"x","extra":{"results":[1,{"a":[]}]}})",
       {{with_meta}, CacheStatus::Miss, 3, {}, {}}},
      // the array forms, for the response and for a hit
      {R"([[["a",0.5,"c"]],"miss",3])", {{plain}, CacheStatus::Miss, 3, {}, {}}},
      {R"([[["a",0.5,"c",{},"up"]],"miss",3,null,"upstream_error"])",
       {{with_meta}, CacheStatus::Miss, 3, {}, MissReason::UpstreamError}},
      {R"({"results":[],"cache_status":"miss","took_ms":18446744073709551615,"generated_at":18446744073709551615})",
       {{}, CacheStatus::Miss, UINT64_MAX, UINT64_MAX, {}}},
      {R"({"results":[{"id":"a","score":3.4028236e38,"content":"c"}],"cache_status":"miss","took_ms":0})",
       {{huge}, CacheStatus::Miss, 0, {}, {}}},
      {R"({"results":[{"id":"a","score":1.00000005960464477539062500000001,"content":"c"}],"cache_status":"miss","took_ms":0})",
       {{above_mid}, CacheStatus::Miss, 0, {}, {}}},
  };
  for (const Case& c : cases) {
    auto got = read_query_response(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Metadata under a response object starts one level deeper than under a bare list (results 2, hit
// 3, metadata 4). That extra level pushes the same 125 arrays, which pass in the nesting test
// below, one level past the limit.
TEST(RecordsJson, RefusesResponses) {
  const std::string deep_meta = R"({"results":[{"id":"a","score":1,"content":"c","metadata":)" + nested_arrays(125) +
                                R"(}],"cache_status":"miss","took_ms":0})";
  // Refused in turn: missing fields, a wrongly typed score or id, duplicate keys, an unknown or
  // badly shaped cache status, and a took_ms that is not a plain unsigned 64-bit integer. Also
  // refused are an exponent score beyond a double (unlike the float overflow accepted above, which
  // reads as infinity), a non-string upstream_id, an unknown miss reason, trailing bytes, a
  // byte-order mark, and wrong array-form lengths.
  const char* cases[] = {
      R"({"results":[{"id":"a","content":"c"}],"cache_status":"miss","took_ms":0})",  // no score
      R"({"results":[{"id":"a","score":1}],"cache_status":"miss","took_ms":0})",      // no content
      R"({"results":[{"id":"a","score":"0.5","content":"c"}],"cache_status":"miss","took_ms":0})",
      R"({"results":[{"id":null,"score":1,"content":"c"}],"cache_status":"miss","took_ms":0})",
      R"({"results":[{"id":"a","id":"b","score":1,"content":"c"}],"cache_status":"miss","took_ms":0})",
      R"({"results":[],"cache_status":"Hit","took_ms":0})",
      R"({"results":[],"cache_status":{"hit":1},"took_ms":0})",
      R"({"results":[],"cache_status":{"hit":null,"miss":null},"took_ms":0})",
      R"({"results":[],"cache_status":{},"took_ms":0})",
      R"({"results":[],"cache_status":["hit"],"took_ms":0})",
      R"({"results":[],"cache_status":"miss","took_ms":-1})",
      R"({"results":[],"cache_status":"miss","took_ms":1.5})",
      R"({"results":[],"cache_status":"miss","took_ms":1e2})",
      R"({"results":[],"cache_status":"miss","took_ms":18446744073709551616})",
      R"({"results":[],"cache_status":"miss","took_ms":0,"generated_at":-1})",
      R"({"results":[{"id":"a","score":1e400,"content":"c"}],"cache_status":"miss","took_ms":0})",
      R"({"results":[{"id":"a","score":true,"content":"c"}],"cache_status":"miss","took_ms":0})",
      R"({"results":[{"id":"a","score":1,"content":"c","upstream_id":5}],"cache_status":"miss","took_ms":0})",
      R"({"results":[],"cache_status":"miss","took_ms":null})",
      R"({"results":[],"cache_status":"miss"})",
      R"({"results":[],"cache_status":"miss","took_ms":0,"took_ms":0})",
      R"({"results":[],"cache_status":"miss","took_ms":0,"miss_reason":"gone"})",
      R"({"results":{},"cache_status":"miss","took_ms":0})",
      R"({"results":[],"cache_status":"miss","took_ms":0} x)",
      R"({"results":[],"cache_status":"miss","took_ms":0}{})",
      "{\"results\":[],\"cache_status\":\"miss\",\"took_ms\":0}\v",  // not JSON whitespace
      "\xEF\xBB\xBF{\"results\":[],\"cache_status\":\"miss\",\"took_ms\":0}",
      R"([[],"miss"])",                    // too few elements
      R"([[],"miss",0,null,null,1])",      // too many elements
      R"([[["a",1]],"miss",0])",           // a hit array without content
      R"([[["a",1,"c",null,null,2]],"miss",0])",
      "[]",
      "",
      deep_meta.c_str(),
  };
  for (const char* text : cases) EXPECT_FALSE(read_query_response(text).ok()) << text;
}

TEST(RecordsJson, NestingLimitCountsTheTopLevelValue) {
  // The hit list sits at level 1, a hit at 2, its metadata at 3: metadata may go 124 levels deeper.
  const auto with_meta_levels = [](int levels) {
    return R"([{"id":"a","score":1,"content":"c","metadata":)" + nested_arrays(levels) + "}]";
  };
  // The list sits at level 1, so 125 arrays under metadata end at level 127, and one more array
  // makes 128, which is refused.
  EXPECT_TRUE(read_search_results(with_meta_levels(125)).ok());
  EXPECT_FALSE(read_search_results(with_meta_levels(126)).ok());
  // Nesting in a skipped value counts the same, and a very deep text fails without descending.
  const std::string skipped = R"([{"id":"a","score":1,"content":"c","x":)" + nested_arrays(126) + "}]";
  EXPECT_FALSE(read_search_results(skipped).ok());
  // A million levels would exhaust the stack if the reader descended first, so this must fail
  // without descending.
  EXPECT_FALSE(read_search_results(nested_arrays(1'000'000)).ok());
}

// `read_search_results` takes only a top-level array of hits. `read_wrapper` takes an object with
// a single `results` key, or a one-element array holding the hit list. Two results keys or two
// arrays fail both readers.
TEST(RecordsJson, ReadsListsAndWrappers) {
  struct Case {
    const char* text;
    bool list_ok;
    bool wrapper_ok;
  };
  const Case cases[] = {
      {"[]", true, false},
      {R"([{"id":"a","score":1,"content":"c"}])", true, false},
      {R"([[]])", false, true},
      {R"({"results":[]})", false, true},
      {R"({"results":[],"results":[]})", false, false},
      {R"({"other":1})", false, false},
      {R"([[],[]])", false, false},
      {R"({"results":[{"id":"a","score":1,"content":"c","metadata":{"k":[1,true,null,"v",1.5]}}]})", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_search_results(c.text).ok(), c.list_ok) << c.text;
    EXPECT_EQ(read_wrapper(c.text).ok(), c.wrapper_ok) << c.text;
  }
  // Nested metadata comes back as the same JSON value, including empty objects deep inside.
  auto w = read_wrapper(R"({"results":[{"id":"a","score":1,"content":"c","metadata":{"k":[1,{"z":{}}]}}]})");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->results.at(0).metadata, nlohmann::json::parse(R"({"k":[1,{"z":{}}]})"));
}

// The one reading a backend's answer gets first agrees with reading it as a response, else as a
// wrapper: whichever of the two reads a text, it reads it the same; where only the wrapper reads
// it, the one reading either gives the wrapper's results or fails (and the wrapper is read after).
TEST(RecordsJson, OneReadingForResponseOrWrapperAgreesWithReadingEach) {
  const char* texts[] = {
      R"({"results":[{"id":"a","score":1,"content":"c"}],"cache_status":"hit","took_ms":3})",
      R"({"results":[{"id":"a","score":1,"content":"c"}]})",
      R"({"results":[],"took_ms":3})",
      R"({"results":[],"cache_status":"hit"})",
      R"({"results":[],"took_ms":"three"})",
      R"({"results":[],"took_ms":1,"took_ms":2})",
      R"({"results":[],"cache_status":"bogus"})",
      R"({"results":[],"results":[]})",
      R"({"results":[{"id":"a","score":1}]})",
      R"({"other":1})",
      R"({"results":[]} x)",
      R"({"results":[{"id":"\ud800","score":1,"content":"c"}],"extra":{"k":[1,2]}})",
      R"([[],"hit",3])",
      R"([[]])",
      R"([{"id":"a","score":1,"content":"c"}])",
  };
  for (const char* text : texts) {
    auto one = read_response_or_wrapper(text);
    auto full = read_query_response(text);
    auto wrapped = read_wrapper(text);
    // When the full response reads, the combined reading must give that same response and must not
    // mark it as a wrapper. Otherwise it may only succeed as a wrapper with the wrapper's hits.
    if (full.ok()) {
      ASSERT_TRUE(one.ok()) << text;
      EXPECT_FALSE(one->wrapper) << text;
      EXPECT_EQ(one->response, *full) << text;
    } else if (one.ok()) {
      EXPECT_TRUE(one->wrapper) << text;
      ASSERT_TRUE(wrapped.ok()) << text;
      EXPECT_EQ(one->response.results, wrapped->results) << text;
    }
  }
  // The wrapper an agent's backend usually sends takes the one reading.
  auto usual = read_response_or_wrapper(R"({"results":[{"id":"a","score":1,"content":"c"}],"total":1})");
  ASSERT_TRUE(usual.ok());
  EXPECT_TRUE(usual->wrapper);
  EXPECT_EQ(usual->response.results.size(), 1u);
}

// Output is compact, with a fixed field order. Absent generated_at, miss_reason and upstream_id
// are left out, while cache_status and took_ms are always written, here with their defaults "miss"
// and 0.
TEST(RecordsJson, WritesCompactText) {
  QueryResponse r;
  r.results.push_back({"a", 0.5f, "c", nlohmann::json{{"k", "v"}}, std::nullopt});
  r.took_ms = 3;
  EXPECT_EQ(to_json(r).value(),
            R"({"results":[{"id":"a","score":0.5,"content":"c","metadata":{"k":"v"}}],"cache_status":"miss","took_ms":3})");

  QueryResponse full;
  full.results.push_back({"q\"\\\n\x01", std::numeric_limits<float>::quiet_NaN(), "é", nullptr, std::string("u")});
  full.cache_status = CacheStatus::Frozen;
  full.generated_at = 12;
  full.miss_reason = MissReason::CircuitOpen;
  EXPECT_EQ(to_json(full).value(),
            R"({"results":[{"id":"q\"\\\n\u0001","score":null,"content":"é","metadata":null,"upstream_id":"u"}],)"
            R"("cache_status":"frozen","took_ms":0,"generated_at":12,"miss_reason":"circuit_open"})");

  QueryResponse bad;
  // A lone lead byte is not valid UTF-8, so writing fails with an error instead of emitting broken
  // text.
  bad.results.push_back({"\xC3", 1.0f, "c", std::nullopt, std::nullopt});
  EXPECT_FALSE(to_json(bad).ok());
}

TEST(RecordsJson, NullMetadataIsWrittenAsNullAndReadsBackAbsent) {
  QueryResponse r;
  // JSON null and absent metadata are both written as "metadata":null, so the reader cannot tell
  // them apart afterwards.
  r.results.push_back({"a", 0.5f, "c", nlohmann::json(nullptr), std::nullopt});
  r.results.push_back({"b", 0.5f, "c", std::nullopt, std::nullopt});
  const std::string text = to_json(r).value();
  EXPECT_EQ(text, R"({"results":[{"id":"a","score":0.5,"content":"c","metadata":null},)"
                  R"({"id":"b","score":0.5,"content":"c","metadata":null}],"cache_status":"miss","took_ms":0})");
  auto back = read_query_response(text);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->results[0].has_metadata());
  EXPECT_FALSE(back->results[1].has_metadata());
  // Inside metadata a null is a value like any other.
  auto inner = read_search_results(R"([{"id":"a","score":1,"content":"c","metadata":[null]}])");
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner->at(0).metadata, nlohmann::json::parse("[null]"));
}

// Each float is written as the shortest decimal that reads back to the same float. Integral values
// keep ".0", and large or tiny values use an exponent with no plus sign or padding, as in "1e20",
// "1e-7" and "1e-45".
TEST(RecordsJson, ScoresRoundTripThroughTheShortestText) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {{0.5f, "0.5"}, {1.0f, "1.0"}, {0.1f, "0.1"}, {-2.0f, "-2.0"},
                        {1e20f, "1e20"}, {1e-7f, "1e-7"}, {3.4028235e38f, "3.4028235e38"},
                        {std::numeric_limits<float>::denorm_min(), "1e-45"}};
  for (const Case& c : cases) {
    EXPECT_EQ(format_f32(c.value), c.text);
    QueryResponse r;
    r.results.push_back({"a", c.value, "c", std::nullopt, std::nullopt});
    auto back = read_query_response(to_json(r).value());
    ASSERT_TRUE(back.ok());
    // Exact equality is checked, so one digit too few in the written score would fail here.
    EXPECT_EQ(back->results[0].score, c.value);
  }
}

// The round trip covers the edges: the largest took_ms, a generated_at of 0 (present, unlike
// absent), empty strings, and metadata holding null and mixed arrays.
TEST(RecordsJson, WrittenTextReadsBackEqual) {
  QueryResponse r;
  r.results.push_back({"a", 0.25f, "x\ty", nlohmann::json::parse(R"({"b":[1,2.5,"s"],"a":null})"), std::string("u")});
  r.results.push_back({"", 7.0f, "", std::nullopt, std::nullopt});
  r.cache_status = CacheStatus::Stale;
  r.took_ms = std::numeric_limits<std::uint64_t>::max();
  r.generated_at = 0;
  r.miss_reason = MissReason::NotInCache;
  auto back = read_query_response(to_json(r).value());
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, r);

  // `to_json` still produces text for an infinite score, but the reader refuses that text, so such
  // a score does not survive a round trip.
  r.results[0].score = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(read_query_response(to_json(r).value()).ok());
}

}  // namespace
}  // namespace quorvane::proxy
