// Milvus and Pinecone: the vector-only backends.
#include <gtest/gtest.h>

#include "proxy/milvus.h"
#include "proxy/pinecone.h"
#include "support/backend_fixture.h"

namespace quorvane::proxy {
namespace {

using test_support::hits_text;
using test_support::outcome_text;
using test_support::ScriptedBackend;
using test_support::text_query;

class VectorBackendsTest : public test_support::BackendAdapterTest {
 protected:
  std::shared_ptr<MilvusAdapter> milvus(std::string url, MilvusAdapter::Settings s = {}) {
    return MilvusAdapter::create(connection(std::move(url)), std::move(s));
  }
  std::shared_ptr<PineconeAdapter> pinecone(std::string url, PineconeAdapter::Settings s = {}) {
    return PineconeAdapter::create(connection(std::move(url)), s);
  }
};

// Both adapters refuse text queries even in TextNative mode, which query_mode still reports, while
// detect answers VectorOnly. A vector of the wrong length fails as a Network error that names the
// expected and actual sizes, and none of this reaches the backend.
TEST_F(VectorBackendsTest, TextQueriesAndDimensionMismatchesSendNothing) {
  ScriptedBackend b;
  MilvusAdapter::Settings ms;
  ms.dimensions = 768;
  auto m = milvus(b.url(), ms);
  // The braced 3 sets Pinecone's expected vector dimension, as the mismatch message below shows.
  auto p = pinecone(b.url(), {3});
  m->set_query_mode(QueryMode::TextNative);
  p->set_query_mode(QueryMode::TextNative);
  EXPECT_EQ(m->query_mode(), QueryMode::TextNative);
  EXPECT_EQ(outcome_text(search(*m, text_query("q"))),
            "Query type not supported: milvus requires vector queries (use query_vector)");
  EXPECT_EQ(outcome_text(search(*p, text_query("q"))),
            "Query type not supported: pinecone requires vector queries (use query_vector)");
  auto mm = search_vector(*m, std::vector<float>(767, 0.5f));
  ASSERT_FALSE(mm.ok());
  EXPECT_EQ(mm.error().kind(), ProxyError::Kind::Network);
  EXPECT_EQ(mm.error().text(), "milvus query vector dimension mismatch: expected 768, got 767");
  auto pm = search_vector(*p, {0.1f, 0.2f});
  ASSERT_FALSE(pm.ok());
  EXPECT_EQ(pm.error().kind(), ProxyError::Kind::Network);
  EXPECT_EQ(pm.error().text(), "pinecone query vector dimension mismatch: expected 3, got 2");
  EXPECT_EQ(*detect(*m), QueryMode::VectorOnly);
  EXPECT_EQ(*detect(*p), QueryMode::VectorOnly);
  // Milvus describes itself with its collection, "default" unless set, and Pinecone with no
  // details.
  EXPECT_EQ(m->describe(), (AdapterDescription{"milvus", {{"collection", "default"}}}));
  EXPECT_EQ(p->describe(), (AdapterDescription{"pinecone", {}}));
  EXPECT_TRUE(b.requests().empty());
}

// The scripted backend answers each path with a fixed status and body, so both adapters are judged
// by the request line and JSON body they send.
TEST_F(VectorBackendsTest, RequestLinesAndBodies) {
  ScriptedBackend b({{"/v2/vectordb/entities/search", {200, R"({"code":0,"data":[]})"}},
                     {"/query", {200, R"({"matches":[],"namespace":""})"}}});
  auto m = milvus(b.url("/"));
  auto p = pinecone(b.url("/"));
  // base_url is kept exactly as given, trailing slash included, and the targets below still come
  // out without a doubled slash.
  EXPECT_EQ(m->base_url(), b.url("/"));
  EXPECT_EQ(p->base_url(), b.url("/"));
  ASSERT_EQ(outcome_text(search_vector(*m, {0.5f, 1.0f})), "ok");
  ASSERT_EQ(outcome_text(search_vector(*p, {0.5f, 1.0f})), "ok");
  // With no query the limit is 10, and a text query's top_k of 4 replaces it. With no dimension
  // configured, even an empty vector is sent.
  ASSERT_EQ(outcome_text(search_vector(*m, {}, text_query("x", 4))), "ok");  // no dimensions: any length
  ASSERT_EQ(outcome_text(search_vector(*p, {}, text_query("x", 4))), "ok");
  auto reqs = b.requests();
  ASSERT_EQ(reqs.size(), 4u);
  const std::pair<std::string, std::string> expected[] = {
      {"/v2/vectordb/entities/search",
       R"({"collectionName":"default","data":[[0.5,1.0]],"limit":10,"outputFields":["content"],"annsField":"vector"})"},
      {"/query", R"({"vector":[0.5,1.0],"topK":10,"includeMetadata":true})"},
      {"/v2/vectordb/entities/search",
       R"({"collectionName":"default","data":[[]],"limit":4,"outputFields":["content"],"annsField":"vector"})"},
      {"/query", R"({"vector":[],"topK":4,"includeMetadata":true})"},
  };
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].target, expected[i].first);
    EXPECT_EQ(reqs[i].body, expected[i].second);
    EXPECT_EQ(reqs[i].headers["content-type"], "application/json");
  }
  MilvusAdapter::Settings ms;
  ms.collection = "c";
  ms.output_fields = {"title", "text"};
  // search_body builds the body without any request, so an unreachable URL is enough. Floats keep
  // a short form such as 1e20 and -1e-7, while whole numbers gain .0, as in 1.0 above.
  EXPECT_EQ(milvus("http://x", ms)->search_body(text_query("q", 2), {1e20f, -1e-7f}),
            R"({"collectionName":"c","data":[[1e20,-1e-7]],"limit":2,"outputFields":["title","text"],"annsField":"vector"})");
}

TEST_F(VectorBackendsTest, MilvusDecodingTable) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // A direct content string wins over the entity. Otherwise the entity's text is used unless the
  // entity has a content key, and the entity's other fields, without id, vector and the text
  // fields, become metadata as JSON text. Any non-zero code, 200 included, is a Network error even
  // with data, while wrong field types, such as a non-string top-level content, fail as parse.
  const Case cases[] = {
      {R"({"code":0,"data":[{"id":7,"distance":0.25},{"id":-7,"distance":1.5},{"id":1.5,"distance":-0.5},{"id":"abc"},{"id":true}]})",
       "7|0.75||- ; -7|0.0||- ; 1.5|1.0||- ; abc|1.0||- ; true|1.0||-"},
      {R"({"data":[{"distance":null},{"id":null,"id2":1},{"id":[1,"a"]},{"id":{"k":1}}]})",
       R"(unknown|1.0||- ; unknown|1.0||- ; [1,"a"]|1.0||- ; {"k":1}|1.0||-)"},
      {R"({"code":0,"data":[{"id":1,"content":"direct","entity":{"text":"t","lang":"en"}}]})",
       R"(1|1.0|direct|{"lang":"\"en\""})"},
      {R"({"code":0,"data":[{"id":1,"content":null,"entity":{"content":5,"text":"t"}}]})", "1|1.0||{}"},
      {R"({"code":0,"data":[{"id":1,"entity":{"id":1,"vector":[1],"text":"t","lang":"en","n":3}}]})",
       R"(1|1.0|t|{"lang":"\"en\"","n":"3"})"},
      {R"({"code":0,"data":[{"id":1,"entity":null},{"id":2,"entity":[1]}]})", "1|1.0||- ; 2|1.0||-"},
      {R"({"code":0})", ""},
      {R"({})", ""},
      {R"({"code":7,"message":"busy","data":[{"id":1}]})", "Network error: milvus search error code 7: busy"},
      {R"({"code":7,"message":null})", "Network error: milvus search error code 7: "},
      {R"({"code":200})", "Network error: milvus search error code 200: "},
      {R"({"code":-1,"message":"m"})", "Network error: milvus search error code -1: m"},
      {R"({"code":null})", "parse"},
      {R"({"code":"0"})", "parse"},
      {R"({"code":0.5})", "parse"},
      {R"({"code":0,"data":null})", "parse"},
      {R"({"code":0,"data":{}})", "parse"},
      {R"({"code":0,"message":5})", "parse"},
      {R"({"code":0,"data":[{"distance":"0.1"}]})", "parse"},
      {R"({"code":0,"data":[{"content":5}]})", "parse"},
      {R"({"code":0,"data":[1]})", "parse"},
      // A type failure wins over a reported error code.
      {R"({"code":7,"data":[{"content":5}]})", "parse"},
  };
  for (const auto& c : cases) EXPECT_EQ(hits_text(MilvusAdapter::decode(c.body)), c.expected) << c.body;
}

// Pinecone scores are clamped to [0, 1] and read as 0.0 when missing, where Milvus uses 1.0. Ids
// must be strings or absent, and the metadata text becomes the content. Trailing text after the
// JSON, a top-level array, or a matches field that is not an array of objects fails as parse.
TEST_F(VectorBackendsTest, PineconeDecodingTable) {
  struct Case {
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"matches":[{"id":"a","score":0.73},{"id":"b","score":1.2},{"id":"c","score":-0.1},{"id":"d"}],"namespace":"n"})",
       "a|0.73||- ; b|1.0||- ; c|0.0||- ; d|0.0||-"},
      {R"({"matches":[{"score":0.5},{"id":null,"score":null}]})", "unknown|0.5||- ; unknown|0.0||-"},
      {R"({"matches":[{"id":"a","metadata":{"text":"hello","lang":"en","page":3,"tags":["a"]}}]})",
       R"(a|0.0|hello|{"lang":"\"en\"","page":"3","tags":"[\"a\"]"})"},
      {R"({"matches":[{"id":"a","metadata":{"content":5,"text":"x"}}]})", "a|0.0||{}"},
      // Metadata that is there but not an object gives JSON null metadata; a null one none at all.
      {R"({"matches":[{"id":"a","metadata":["x"]},{"id":"b","metadata":null},{"id":"c"}]})", "a|0.0||null ; b|0.0||- ; c|0.0||-"},
      {R"({"matches":[{"id":"a","metadata":3},{"id":"b","metadata":"s"},{"id":"c","metadata":true},{"id":"d","metadata":{}}]})",
       "a|0.0||null ; b|0.0||null ; c|0.0||null ; d|0.0||{}"},
      {R"({})", ""},
      {R"({"matches":[]})", ""},
      {R"({"matches":[{"id":7}]})", "parse"},
      {R"({"matches":[{"id":"a","score":"1"}]})", "parse"},
      {R"({"matches":{}})", "parse"},
      {R"({"matches":["a"]})", "parse"},
      {R"({"matches":[]}x)", "parse"},
      {R"([])", "parse"},
  };
  for (const auto& c : cases) EXPECT_EQ(hits_text(PineconeAdapter::decode(c.body)), c.expected) << c.body;
}

// Health depends only on the status code: 200 and 204 are healthy, 401, 403 and 503 unhealthy, and
// a body that is not JSON changes nothing. Each adapter probes with a POST whose body is {}.
TEST_F(VectorBackendsTest, HealthChecksByStatus) {
  struct Case {
    int status;
    std::string outcome;
  };
  const Case cases[] = {{200, "true"}, {204, "true"}, {401, "false"}, {403, "false"}, {503, "false"}};
  for (const auto& c : cases) {
    ScriptedBackend b({{"/v2/vectordb/collections/list", {c.status, "not even json"}},
                       {"/describe_index_stats", {c.status, "not even json"}}});
    // Milvus is probed first, so its request is index 0 and Pinecone's index 1.
    for (std::shared_ptr<UpstreamAdapter> a :
         {std::shared_ptr<UpstreamAdapter>(milvus(b.url("/"))), std::shared_ptr<UpstreamAdapter>(pinecone(b.url("/")))}) {
      auto r = health(*a);
      ASSERT_TRUE(r.ok()) << a->describe().kind;
      EXPECT_EQ(*r ? "true" : "false", c.outcome) << a->describe().kind << " " << c.status;
    }
    auto reqs = b.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v2/vectordb/collections/list");
    EXPECT_EQ(reqs[0].body, "{}");
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].target, "/describe_index_stats");
    EXPECT_EQ(reqs[1].body, "{}");
  }
  // A refused connection and the client's own time-out are both network errors here.
  test_support::HttpTestServer silent([](const test_support::TestRequest&, test_support::TestConnection&) {});
  // Port 1 on the loopback address gives the refused case, and the silent server, whose handler
  // writes nothing, gives the time-out case.
  for (const std::string& url : {std::string("http://127.0.0.1:1"), silent.url()}) {
    auto m = health(*MilvusAdapter::create(connection(url, 1), {}));
    auto p = health(*PineconeAdapter::create(connection(url, 1), {}));
    ASSERT_FALSE(m.ok());
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(m.error().kind(), ProxyError::Kind::Network) << url;
    EXPECT_EQ(p.error().kind(), ProxyError::Kind::Network) << url;
  }
}

}  // namespace
}  // namespace quorvane::proxy
