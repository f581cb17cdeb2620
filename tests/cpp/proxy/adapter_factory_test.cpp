#include "proxy/adapter_factory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/runtime/test_runtime.h"
#include "proxy/elasticsearch.h"
#include "proxy/meilisearch.h"
#include "proxy/milvus.h"
#include "support/backend_fixture.h"
#include "tests/support/http_test_server.h"

namespace quorvane::proxy::upstream {
namespace {

config::UpstreamEndpointConfig endpoint(std::optional<std::string> type = std::nullopt,
                                        std::optional<std::string> mode = std::nullopt) {
  config::UpstreamEndpointConfig e;
  e.id = "up";
  e.url = "http://127.0.0.1:9/";
  e.upstream_type = std::move(type);
  e.query_mode = std::move(mode);
  return e;
}

TEST(AdapterFactoryTest, OnlyIdAndUrlTakeTheDefaults) {
  auto b = create_adapter(endpoint());
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->name, "up");
  EXPECT_EQ(b->kind, UpstreamType::Unknown);
  EXPECT_EQ(b->max_concurrent, 100u);
  EXPECT_EQ(b->weight, 1u);
  EXPECT_EQ(b->priority, 0u);
  EXPECT_TRUE(b->enabled);
  EXPECT_EQ(b->adapter->timeout(), std::chrono::seconds(30));
  EXPECT_EQ(b->adapter->query_mode(), QueryMode::Unknown);
  EXPECT_EQ(b->adapter->describe().kind, "generic");
  EXPECT_EQ(b->adapter->base_url(), "http://127.0.0.1:9");
}

TEST(AdapterFactoryTest, TypeWordsAndModeOverrides) {
  struct Case {
    std::optional<std::string> type;
    std::optional<std::string> mode;
    UpstreamType kind;
    QueryMode expected_mode;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, UpstreamType::Unknown, QueryMode::Unknown},
      {"pgvector", std::nullopt, UpstreamType::VectorDatabase, QueryMode::Unknown},
      {"pgvector", "vector_only", UpstreamType::VectorDatabase, QueryMode::VectorOnly},
      {"somethingelse", "text_native", UpstreamType::Unknown, QueryMode::TextNative},
      {std::nullopt, "unknown", UpstreamType::Unknown, QueryMode::Unknown},
      {std::nullopt, "bogus", UpstreamType::Unknown, QueryMode::Unknown},
  };
  for (const auto& c : cases) {
    auto b = create_adapter(endpoint(c.type, c.mode));
    ASSERT_TRUE(b.ok()) << c.type.value_or("-");
    EXPECT_EQ(b->kind, c.kind) << c.type.value_or("-");
    EXPECT_EQ(b->adapter->query_mode(), c.expected_mode) << c.type.value_or("-") << c.mode.value_or("-");
  }
  // Every backend word builds its adapter with its kind and initial mode.
  struct Row {
    const char* word;
    UpstreamType kind;
    QueryMode mode;
  };
  const Row rows[] = {{"elasticsearch", UpstreamType::FullTextSearch, QueryMode::TextNative},
                      {"opensearch", UpstreamType::FullTextSearch, QueryMode::TextNative},
                      {"meilisearch", UpstreamType::FullTextSearch, QueryMode::TextNative},
                      {"qdrant", UpstreamType::VectorDatabase, QueryMode::Unknown},
                      {"milvus", UpstreamType::VectorDatabase, QueryMode::VectorOnly},
                      {"pinecone", UpstreamType::VectorDatabase, QueryMode::VectorOnly}};
  for (const auto& r : rows) {
    auto it = std::find_if(adapter_kind_rows().begin(), adapter_kind_rows().end(),
                           [&](const AdapterKindRow& k) { return k.word == r.word; });
    ASSERT_NE(it, adapter_kind_rows().end()) << r.word;
    EXPECT_EQ(it->kind, r.kind) << r.word;
    EXPECT_EQ(it->initial_mode, r.mode) << r.word;
    auto b = create_adapter(endpoint(r.word));
    ASSERT_TRUE(b.ok()) << r.word << ": " << b.error();
    EXPECT_EQ(b->kind, r.kind) << r.word;
    EXPECT_EQ(b->adapter->query_mode(), r.mode) << r.word;
  }
}

TEST(AdapterFactoryTest, MemberValuesAndKeys) {
  auto e = endpoint();
  e.timeout_secs = 5;
  e.max_concurrent = std::size_t{1} << 62;
  e.weight = 3;
  e.priority = 2;
  e.enabled = false;
  unsetenv("QV_FACTORY_TEST_UNSET_KEY");
  e.api_key = "${QV_FACTORY_TEST_UNSET_KEY}";  // resolves to nothing; still no error
  auto b = create_adapter(e);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->max_concurrent, config::UpstreamEndpointConfig::kMaxConnectionSlots);
  EXPECT_EQ(b->weight, 3u);
  EXPECT_EQ(b->priority, 2u);
  EXPECT_FALSE(b->enabled);
  EXPECT_EQ(b->adapter->timeout(), std::chrono::seconds(5));
  e.max_concurrent = 0;
  EXPECT_EQ(create_adapter(e)->max_concurrent, 0u);
}

TEST(AdapterFactoryTest, OwnProtocolSendsNoCredential) {
  test_support::HttpTestServer server(
      [](const test_support::TestRequest&, test_support::TestConnection& c) { c.respond(200, "[]"); });
  auto rt = rt::test_support::make_runtime(1);
  for (std::optional<std::string> type : {std::optional<std::string>(), std::optional<std::string>("pgvector")}) {
    auto e = endpoint(type);
    e.url = server.url("/");
    e.api_key = "sekrit-key";
    auto b = create_adapter(e);
    ASSERT_TRUE(b.ok()) << b.error();
    auto r = rt->block_on([](UpstreamAdapter& a) -> boost::asio::awaitable<SearchOutcome> {
      ProxyRequest q;
      q.query = "q";
      co_return co_await a.search(q);
    }(*b->adapter));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.target, "/query");
    EXPECT_EQ(r.head.find("sekrit-key"), std::string::npos) << r.head;
  }
}

TEST(AdapterFactoryTest, CredentialHeaderOnlyWhenValid) {
  struct Case {
    std::string value;
    bool valid;
  };
  const Case cases[] = {{"ApiKey abc", true}, {"tab\tok", true}, {"\x80\xFF", true},
                        {"nl\nbad", false},   {std::string("nul\0x", 5), false}, {"del\x7F", false}, {"", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(header_value_valid(c.value), c.valid) << c.value;
    auto o = client_options(7, HttpHeader{"Authorization", c.value});
    EXPECT_EQ(o.default_headers.size(), c.valid ? 1u : 0u) << c.value;
    EXPECT_EQ(o.timeout, std::chrono::seconds(7));
    EXPECT_EQ(o.idle_timeout, std::chrono::seconds(90));
    EXPECT_EQ(o.max_idle_connections, 32u);
  }
  EXPECT_TRUE(client_options(1).default_headers.empty());
}

// Each backend word: its defaults as the adapter describes them, and how the key travels.
TEST(AdapterFactoryTest, BackendRowsDefaultsAndCredentials) {
  test_support::ScriptedBackend server;
  auto rt = rt::test_support::make_runtime(1);
  setenv("QV_FACTORY_TEST_KEY", "from-env", 1);
  struct Case {
    std::string word;
    AdapterDescription description;
    std::string header_line;  // as sent, name in lower case
  };
  const Case cases[] = {
      {"elasticsearch", {"elasticsearch", {{"index", "documents"}, {"search_fields", "content"}}},
       "authorization: ApiKey from-env"},
      {"opensearch", {"elasticsearch", {{"index", "documents"}, {"search_fields", "content"}}},
       "authorization: ApiKey from-env"},
      {"meilisearch", {"meilisearch", {{"index", "documents"}, {"search_attributes", ""}}},
       "authorization: Bearer from-env"},
      {"qdrant", {"qdrant", {{"collection", "default"}}}, "api-key: from-env"},
      {"milvus", {"milvus", {{"collection", "default"}}}, "authorization: from-env"},
      {"pinecone", {"pinecone", {}}, "api-key: from-env"},
  };
  for (const auto& c : cases) {
    for (const std::string& key : {std::string("${QV_FACTORY_TEST_KEY}"), std::string("bad\nkey"),
                                   std::string("${QV_FACTORY_TEST_UNSET_KEY}")}) {
      unsetenv("QV_FACTORY_TEST_UNSET_KEY");
      auto e = endpoint(c.word);
      e.url = server.url("/");
      e.api_key = key;
      auto b = create_adapter(e);
      ASSERT_TRUE(b.ok()) << c.word << ": " << b.error();
      EXPECT_EQ(b->adapter->describe(), c.description) << c.word;
      EXPECT_EQ(b->adapter->base_url(), server.url("/")) << c.word;
      (void)rt->block_on(b->adapter->health_check());
      auto reqs = server.requests();
      ASSERT_FALSE(reqs.empty()) << c.word;
      const auto& head = reqs.back().head;
      if (key == "${QV_FACTORY_TEST_KEY}") {
        EXPECT_NE((head + "\r\n").find("\r\n" + c.header_line + "\r\n"), std::string::npos) << c.word << "\n" << head;
      } else {
        // A key with a control byte, or a reference to nothing: no credential header at all.
        EXPECT_EQ(head.find("bad"), std::string::npos) << c.word << "\n" << head;
        EXPECT_EQ(head.find(c.header_line.substr(0, c.header_line.find(':') + 1)), std::string::npos)
            << c.word << "\n" << head;
      }
    }
  }
  unsetenv("QV_FACTORY_TEST_KEY");

  // Configured fields reach the adapters.
  auto e = endpoint("elasticsearch", "vector_only");
  e.index = "products";
  e.search_fields = {"title", "body"};
  auto es = create_adapter(e);
  ASSERT_TRUE(es.ok());
  EXPECT_EQ(es->adapter->describe().details.at("index"), "products");
  EXPECT_EQ(es->adapter->describe().details.at("search_fields"), "title, body");
  EXPECT_EQ(es->adapter->query_mode(), QueryMode::VectorOnly);
  e.query_mode = "unknown";
  EXPECT_EQ(create_adapter(e)->adapter->query_mode(), QueryMode::TextNative);

  ProxyRequest q;
  q.query = "q";
  auto bodies = [&](const char* word, std::vector<std::string> return_fields = {}) {
    auto entry = endpoint(word);
    entry.return_fields = std::move(return_fields);
    entry.index = "ix";
    entry.dimensions = 2;
    auto a = create_adapter(entry)->adapter;
    if (auto* m = dynamic_cast<MilvusAdapter*>(a.get())) return m->search_body(q, {1.0f, 2.0f});
    if (auto* m = dynamic_cast<MeilisearchAdapter*>(a.get())) return m->search_body(q);
    if (auto* m = dynamic_cast<ElasticsearchAdapter*>(a.get())) return m->search_body(q);
    return std::string("?");
  };
  EXPECT_EQ(bodies("milvus"),
            R"({"collectionName":"ix","data":[[1.0,2.0]],"limit":10,"outputFields":["content"],"annsField":"vector"})");
  EXPECT_EQ(bodies("milvus", {"a"}),
            R"({"collectionName":"ix","data":[[1.0,2.0]],"limit":10,"outputFields":["a"],"annsField":"vector"})");
  EXPECT_EQ(bodies("meilisearch", {"a"}), R"({"attributesToRetrieve":["a"],"limit":10,"q":"q","showRankingScore":true})");
  EXPECT_EQ(bodies("elasticsearch"),
            R"({"query":{"multi_match":{"fields":["content"],"query":"q","type":"best_fields"}},"size":10})");
  for (const char* word : {"milvus", "pinecone"}) {
    auto entry = endpoint(word);
    entry.dimensions = 2;
    auto a = create_adapter(entry)->adapter;
    auto r = rt::test_support::make_runtime(1)->block_on(a->search_vector(q, {1.0f}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), std::string(word) + " query vector dimension mismatch: expected 2, got 1");
  }
}

// A backend that quotes the rejected key back: the key stays out of the error text.
TEST(AdapterFactoryTest, EchoedKeysAreMaskedInErrorTexts) {
  test_support::HttpTestServer server([](const test_support::TestRequest& r, test_support::TestConnection& c) {
    auto it = r.headers.find("authorization");
    auto key = it != r.headers.end() ? it->second : std::string("none");
    c.respond(401, "rejected \"" + key + "\"");
  });
  auto rt = rt::test_support::make_runtime(1);
  for (const auto& [key, expected] : std::vector<std::pair<std::string, std::string>>{
           {"sekrit-key-123", "Upstream error 401: rejected \"ApiKey ***\""},
           {"short", "Upstream error 401: rejected \"ApiKey short\""}}) {
    auto e = endpoint("elasticsearch");
    e.url = server.url();
    e.api_key = key;
    auto b = create_adapter(e);
    ASSERT_TRUE(b.ok());
    auto r = rt->block_on([](UpstreamAdapter& a) -> boost::asio::awaitable<SearchOutcome> {
      ProxyRequest q;
      q.query = "q";
      co_return co_await a.search(q);
    }(*b->adapter));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), expected);
  }
}

}  // namespace
}  // namespace quorvane::proxy::upstream
