/*
 * Checks check_endpoint_entry on a baseline endpoint edited by one case at a time. The result is
 * nullopt when the endpoint is accepted, or the first failure message. Some cases set two bad
 * fields, which fixes the check order: type comes before URL, the pgvector table before the
 * distance metric, and the URL before the timeout.
 */
#include "config/upstream_config.h"

#include <gtest/gtest.h>


namespace quorvane::config {
namespace {

// Only id and url are set; every other field keeps its default, which the "plain" case shows is
// accepted.
UpstreamEndpointConfig endpoint(std::string id, std::string url) {
  UpstreamEndpointConfig e;
  e.id = std::move(id);
  e.url = std::move(url);
  return e;
}

TEST(UpstreamEndpointChecks, FirstFailureInOrder) {
  struct Case {
    const char* what;
    std::function<void(UpstreamEndpointConfig&)> edit;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"plain", [](auto&) {}, std::nullopt},
      {"capital kind", [](auto& e) { e.upstream_type = "Qdrant"; },
       "upstream 'a': invalid upstream_type 'Qdrant', "
       "expected one of: elasticsearch, opensearch, qdrant, pinecone, milvus, pgvector, meilisearch"},
      {"kind before url", [](auto& e) { e.upstream_type = "x"; e.url = "ftp://h"; },
       "upstream 'a': invalid upstream_type 'x', "
       "expected one of: elasticsearch, opensearch, qdrant, pinecone, milvus, pgvector, meilisearch"},
      {"query mode", [](auto& e) { e.query_mode = "Text"; },
       "upstream 'a': invalid query_mode 'Text', expected one of: text_native, vector_only, unknown"},
      {"pgvector without table", [](auto& e) { e.upstream_type = "pgvector"; e.distance_metric = "x"; },
       "upstream 'a': pgvector upstream requires 'table' field"},
      {"pgvector with empty table", [](auto& e) { e.upstream_type = "pgvector"; e.table = ""; }, std::nullopt},
      {"distance metric", [](auto& e) { e.distance_metric = "dot"; },
       "upstream 'a': invalid distance_metric 'dot', expected one of: cosine, l2, inner_product"},
      {"url before timeout", [](auto& e) { e.url = "HTTP://h"; e.timeout_secs = 0; },
       "upstream 'a': URL must start with http(s):// or postgres(ql)://, got 'HTTP://h'"},
      {"blank before scheme", [](auto& e) { e.url = " http://h"; },
       "upstream 'a': URL must start with http(s):// or postgres(ql)://, got ' http://h'"},
      {"user-info kept out", [](auto& e) { e.url = "ftp://bob:hunter2@h/x"; },
       "upstream 'a': URL must start with http(s):// or postgres(ql)://, got 'ftp://***@h/x'"},
      {"bare prefix", [](auto& e) { e.url = "http://"; }, std::nullopt},
      {"postgresql", [](auto& e) { e.url = "postgresql://db"; }, std::nullopt},
      {"timeout 0", [](auto& e) { e.timeout_secs = 0; }, "upstream 'a': timeout_secs must be 1..=300, got 0"},
      {"timeout 301", [](auto& e) { e.timeout_secs = 301; }, "upstream 'a': timeout_secs must be 1..=300, got 301"},
      {"timeout 1", [](auto& e) { e.timeout_secs = 1; }, std::nullopt},
      {"timeout 300", [](auto& e) { e.timeout_secs = 300; }, std::nullopt},
      {"table on non-pgvector", [](auto& e) { e.table = "t"; e.upstream_type = "qdrant"; }, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh endpoint for each case, so no edit carries over into the next.
    auto e = endpoint("a", "http://h");
    c.edit(e);
    EXPECT_EQ(check_endpoint_entry(e), c.message) << c.what;
  }
}

}  // namespace
}  // namespace quorvane::config
