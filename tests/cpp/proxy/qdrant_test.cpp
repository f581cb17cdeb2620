/*
 * Tests the Qdrant adapter against a scripted backend that answers fixed paths with a fixed status
 * and body and records every request it gets. The search test checks the POST bodies sent to the
 * points search path. The decoding table feeds point arrays through the static decoder and
 * compares a flattened text of the hits. The health test checks that the root is read before the
 * collection. The probe test checks query-mode detection through the points query path, and that
 * detection does not store the mode it finds.
 */
#include "proxy/qdrant.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/backend_fixture.h"

namespace quorvane::proxy {
namespace {

using test_support::hits_text;
using test_support::outcome_text;
using test_support::ScriptedBackend;
using test_support::text_query;

class QdrantTest : public test_support::BackendAdapterTest {
 protected:
  // Builds an adapter from the fixture's connection for `url` and an options list holding only the
  // collection name.
  std::shared_ptr<QdrantAdapter> adapter(std::string url, std::string collection = "default") {
    return QdrantAdapter::create(connection(std::move(url)), {std::move(collection)});
  }
};

TEST_F(QdrantTest, TextAndVectorSearchesPostToPointsSearch) {
  // Only the search path is scripted, so all four searches below must reach this exact target to
  // get the ok answer.
  ScriptedBackend b({{"/collections/docs/points/search", {200, R"({"result":[],"status":"ok","time":0.001})"}}});
  // The base URL ends in a double slash. The adapter reports it unchanged, yet the request target
  // below still comes out with a single leading slash.
  auto a = adapter(b.url("//"), "docs");
  EXPECT_EQ(a->base_url(), b.url("//"));
  EXPECT_EQ(a->describe(), (AdapterDescription{"qdrant", {{"collection", "docs"}}}));
  ASSERT_EQ(outcome_text(search(*a, text_query("rust"))), "ok");
  // Only the query's limit of 3 reaches the body. Its text is not sent with a vector search.
  ASSERT_EQ(outcome_text(search_vector(*a, {0.5f, 1.0f, -0.25f}, text_query("ignored", 3))), "ok");
  // An empty vector is still sent, as `"vector":[]`, with the default limit of 10.
  ASSERT_EQ(outcome_text(search_vector(*a, {})), "ok");
  const float inf = std::numeric_limits<float>::infinity();
  // The bodies below show that non-finite components are written as JSON null rather than failing
  // the search.
  ASSERT_EQ(outcome_text(search_vector(*a, {0.1f, inf, std::nanf("")})), "ok");
  auto reqs = b.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // These are in request order. A text search sends `query`, and a vector search sends `vector`.
  // Every body fixes with_payload true and with_vector false.
  const char* bodies[] = {
      R"({"query":"rust","limit":10,"with_payload":true,"with_vector":false})",
      R"({"vector":[0.5,1.0,-0.25],"limit":3,"with_payload":true,"with_vector":false})",
      R"({"vector":[],"limit":10,"with_payload":true,"with_vector":false})",
      R"({"vector":[0.1,null,null],"limit":10,"with_payload":true,"with_vector":false})",
  };
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].target, "/collections/docs/points/search");
    EXPECT_EQ(reqs[i].headers["content-type"], "application/json");
    EXPECT_EQ(reqs[i].body, bodies[i]);
  }
}

// Each expected text lists hits joined by " ; " as id|score|content|metadata. Here "-" means no
// metadata and "parse" means the whole decode failed. The payload's content goes to the content
// field when it is a string, and otherwise the content is empty. In the third case `text` fills
// it, and neither key is left in the metadata. Every other payload value is kept as its JSON text.
// Ids may be unsigned integers up to 2^64-1 or strings.
TEST_F(QdrantTest, DecodingTable) {
  struct Case {
    std::string points;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"id":42,"score":0.9,"payload":{"content":"c"}},{"id":"a1b2","score":1.5,"version":3})",
       "42|0.9|c|{} ; a1b2|1.5||-"},
      {R"({"id":1,"score":-0.5,"payload":{"content":5,"text":"x"}})", "1|-0.5||{}"},
      {R"({"id":1,"score":1,"payload":{"text":"hello","lang":"en","n":3,"o":{"k":[1,"v"]},"z":null}})",
       R"(1|1.0|hello|{"lang":"\"en\"","n":"3","o":"{\"k\":[1,\"v\"]}","z":"null"})"},
      // A payload that is there but not an object gives JSON null metadata; a null one none at all.
      {R"({"id":1,"score":1,"payload":null},{"id":2,"score":1,"payload":["x"]},{"id":3,"score":1,"payload":"s"})",
       "1|1.0||- ; 2|1.0||null ; 3|1.0||null"},
      {R"({"id":1,"score":1,"payload":7},{"id":2,"score":1,"payload":false},{"id":3,"score":1,"payload":[]})",
       "1|1.0||null ; 2|1.0||null ; 3|1.0||null"},
      {R"({"id":1,"score":1,"payload":{}},{"id":2,"score":1})", "1|1.0||{} ; 2|1.0||-"},
      {R"({"id":18446744073709551615,"score":0,"vector":[1,2]})", "18446744073709551615|0.0||-"},
      {"", ""},
      {R"({"id":-1,"score":1})", "parse"},
      {R"({"id":1.5,"score":1})", "parse"},
      {R"({"id":true,"score":1})", "parse"},
      {R"({"id":null,"score":1})", "parse"},
      {R"({"id":[1],"score":1})", "parse"},
      {R"({"score":1})", "parse"},
      {R"({"id":1})", "parse"},
      {R"({"id":1,"score":null})", "parse"},
      {R"({"id":1,"score":"1"})", "parse"},
      {R"(7)", "parse"},
  };
  for (const auto& c : cases) {
    // Every case gets the same surrounding status and time, so only the points differ between
    // cases.
    const std::string body = R"({"result":[)" + c.points + R"(],"status":"ok","time":0.002})";
    EXPECT_EQ(hits_text(QdrantAdapter::decode(body)), c.expected) << c.points;
  }
  // The top level must be an object with a `result` array. When `time` is present it must be a
  // number, and the following line shows that null is also accepted.
  for (const char* body : {R"({"status":"ok"})", R"({"result":{}})", R"({"result":[],"time":"1"})", "null"}) {
    EXPECT_EQ(hits_text(QdrantAdapter::decode(body)), "parse") << body;
  }
  EXPECT_EQ(hits_text(QdrantAdapter::decode(R"({"result":[],"time":null})")), "");
}

// Health reads the root first and asks for the collection only after the root answers 200 (the 401
// case makes one request). It is true only for a collection status of exactly lowercase "green". A
// 404 on the collection gives false, while a 200 body without `result` or with a negative count is
// a parse error. Outcomes are compared as prefixes because error texts go on with the backend's
// port.
TEST_F(QdrantTest, HealthReadsRootThenCollection) {
  struct Case {
    int root_status;
    int status;
    std::string body;  // of the collection answer
    std::string outcome;
    std::size_t requests;
  };
  const Case cases[] = {
      {200, 200, R"({"result":{"status":"green","points_count":3},"status":"ok"})", "true", 2},
      {200, 200, R"({"result":{"status":"yellow"}})", "false", 2},
      {200, 200, R"({"result":{"status":"GREEN"}})", "false", 2},
      {401, 200, R"({"result":{"status":"green"}})", "false", 1},
      {200, 404, R"({"status":{"error":"not found"}})", "false", 2},
      {200, 200, R"({"status":"ok"})", "Parse error: error decoding response body from http://127.0.0.1:", 2},
      {200, 200, R"({"result":{"status":"green","vectors_count":-1}})", "Parse error: ", 2},
      {200, 200, R"({"result":{"status":"green","vectors_count":null}})", "true", 2},
  };
  for (const auto& c : cases) {
    ScriptedBackend b({{"/", {c.root_status, "{}"}}, {"/collections/docs", {c.status, c.body}}});
    auto r = health(*adapter(b.url("/"), "docs"));
    // Flattens the result into "true", "false" or the error's text so that one prefix check covers
    // all three.
    const std::string got = r.ok() ? (*r ? "true" : "false") : r.error().to_string();
    EXPECT_TRUE(got.starts_with(c.outcome)) << c.body << " -> " << got;
    auto reqs = b.requests();
    ASSERT_EQ(reqs.size(), c.requests) << c.body;
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/");
    if (reqs.size() > 1) {
      EXPECT_EQ(reqs[1].target, "/collections/docs");
    }
  }
  // No scripted backend listens at this address, so the failure must be reported as a Network
  // error rather than as an unhealthy answer.
  auto refused = health(*adapter("http://127.0.0.1:1"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ProxyError::Kind::Network);
}

// In these cases a 200 gives TextNative, and a 400 or 404 gives VectorOnly whatever the body says.
// A 500 or 422 gives VectorOnly only when its body mentions "vector" or "embedding" in lowercase,
// as the capitalised and empty bodies show.
TEST_F(QdrantTest, ProbeTable) {
  struct Case {
    int status;
    std::string body;
    QueryMode mode;
  };
  const Case cases[] = {
      {200, "{}", QueryMode::TextNative},
      {400, "anything", QueryMode::VectorOnly},
      {500, "needs a vector here", QueryMode::VectorOnly},
      {422, "no embedding model", QueryMode::VectorOnly},
      {404, "", QueryMode::VectorOnly},
      {500, "Vector with a capital", QueryMode::Unknown},
      {422, "", QueryMode::Unknown},
  };
  for (const auto& c : cases) {
    ScriptedBackend b({{"/collections/c/points/query", {c.status, c.body}}});
    auto a = adapter(b.url(), "c");
    // The mode is set beforehand so that the check after detection can prove the detected mode is
    // returned, not written back.
    a->set_query_mode(QueryMode::VectorOnly);
    auto r = detect(*a);
    ASSERT_TRUE(r.ok()) << c.status << c.body;
    EXPECT_EQ(*r, c.mode) << c.status << " " << c.body;
    EXPECT_EQ(a->query_mode(), QueryMode::VectorOnly);  // not stored
    auto reqs = b.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    // The probe body is fixed, with limit 1 and the query "test", whatever the collection.
    EXPECT_EQ(reqs[0].body, R"({"limit":1,"query":"test","with_payload":true})");
  }
  auto refused = detect(*adapter("http://127.0.0.1:1"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ProxyError::Kind::Network);
}

}  // namespace
}  // namespace quorvane::proxy
