#pragma once
// Each search backend's answer with its free-form places left open, so that one table of texts
// can be tried in every place of every backend's answer.
#include <string>
#include <string_view>

#include "proxy/elasticsearch.h"
#include "proxy/meilisearch.h"
#include "proxy/milvus.h"
#include "proxy/pinecone.h"
#include "proxy/qdrant.h"

namespace quorvane::test_support {

using proxy::ElasticsearchAdapter;
using proxy::HitsOutcome;
using proxy::MeilisearchAdapter;
using proxy::MilvusAdapter;
using proxy::PineconeAdapter;
using proxy::QdrantAdapter;

// Where a backend's answer puts a text: a hit's id, its content, a metadata key or value, and a
// key the reader skips (in a hit or around the hits).
enum Slot { kId, kContent, kMetaKey, kMetaValue, kSkipped, kSlots };

struct Backend {
  const char* name;
  HitsOutcome (*decode)(std::string_view);
  // The answer with the JSON strings of the five slots in place.
  std::string (*answer)(const std::string (&slots)[kSlots]);
};

inline const Backend kBackends[] = {
    {"elasticsearch", &ElasticsearchAdapter::decode,
     [](const std::string (&s)[kSlots]) {
       return R"({"took":1,"_shards":{"note":)" + s[kSkipped] + R"(},"hits":{"total":1,"max_score":1,"hits":[{"_id":)" +
              s[kId] + R"(,"_score":1,"_index":)" + s[kSkipped] + R"(,"_source":{"content":)" + s[kContent] + "," +
              s[kMetaKey] + ":" + s[kMetaValue] + "}}]}}";
     }},
    {"meilisearch", &MeilisearchAdapter::decode,
     [](const std::string (&s)[kSlots]) {
       return R"({"hits":[{"id":)" + s[kId] + R"(,"content":)" + s[kContent] + "," + s[kMetaKey] + ":" + s[kMetaValue] +
              R"(,"_formatted":{"content":)" + s[kSkipped] + R"(}}],"query":)" + s[kSkipped] + R"(,"processingTimeMs":1})";
     }},
    {"qdrant", &QdrantAdapter::decode,
     [](const std::string (&s)[kSlots]) {
       return R"({"result":[{"id":)" + s[kId] + R"(,"score":0.5,"version":)" + s[kSkipped] + R"(,"payload":{"content":)" +
              s[kContent] + "," + s[kMetaKey] + ":" + s[kMetaValue] + R"(}}],"status":)" + s[kSkipped] + R"(,"time":0.1})";
     }},
    {"milvus", &MilvusAdapter::decode,
     [](const std::string (&s)[kSlots]) {
       return R"({"code":0,"cost":)" + s[kSkipped] + R"(,"data":[{"id":)" + s[kId] + R"(,"distance":0.25,"entity":{"vector":)" +
              s[kSkipped] + R"(,"content":)" + s[kContent] + "," + s[kMetaKey] + ":" + s[kMetaValue] + "}}]}";
     }},
    {"pinecone", &PineconeAdapter::decode,
     [](const std::string (&s)[kSlots]) {
       return R"({"matches":[{"id":)" + s[kId] + R"(,"score":0.5,"sparseValues":)" + s[kSkipped] + R"(,"metadata":{"content":)" +
              s[kContent] + "," + s[kMetaKey] + ":" + s[kMetaValue] + R"(}}],"namespace":)" + s[kSkipped] + "}";
     }},
};

}  // namespace quorvane::test_support
