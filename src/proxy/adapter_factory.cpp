#include "proxy/adapter_factory.h"

#include <algorithm>
#include <array>
#include <limits>

#include "config/env_ref.h"
#include "proxy/http_adapter.h"

namespace quorvane::proxy::upstream {

namespace {

Result<std::shared_ptr<UpstreamAdapter>, std::string> build_own_protocol(const AdapterSpec& spec) {
  auto a = HttpAdapter::create(spec.endpoint.url, spec.timeout_secs);
  if (!a) return err(std::move(a).error());
  return std::shared_ptr<UpstreamAdapter>(std::move(*a));
}

// Backends whose builder is missing are still listed so their kind and mode stay defined
// in one place; creating one fails with a clear message.
constexpr std::array<AdapterKindRow, 7> kRows{{
    {"elasticsearch", UpstreamType::FullTextSearch, QueryMode::TextNative, nullptr},
    {"opensearch", UpstreamType::FullTextSearch, QueryMode::TextNative, nullptr},
    {"meilisearch", UpstreamType::FullTextSearch, QueryMode::TextNative, nullptr},
    {"qdrant", UpstreamType::VectorDatabase, QueryMode::Unknown, nullptr},
    {"milvus", UpstreamType::VectorDatabase, QueryMode::VectorOnly, nullptr},
    {"pinecone", UpstreamType::VectorDatabase, QueryMode::VectorOnly, nullptr},
    {"pgvector", UpstreamType::VectorDatabase, QueryMode::Unknown, &build_own_protocol},
}};

// Absent or any other word: the own protocol, kind unknown.
constexpr AdapterKindRow kGeneric{"", UpstreamType::Unknown, QueryMode::Unknown, &build_own_protocol};

}  // namespace

std::span<const AdapterKindRow> adapter_kind_rows() { return kRows; }

bool header_value_valid(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

HttpClientOptions client_options(std::uint64_t timeout_secs, std::optional<HttpHeader> credential) {
  HttpClientOptions o;
  constexpr auto max_ms = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
  o.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout_secs, max_ms / 1000) * 1000));
  o.idle_timeout = std::chrono::seconds(90);
  o.max_idle_connections = 32;
  o.tcp_nodelay = true;
  o.tcp_keepalive = std::chrono::seconds(60);
  if (credential && header_value_valid(credential->second)) o.default_headers.push_back(std::move(*credential));
  return o;
}

Result<BuiltUpstream, std::string> create_adapter(const config::UpstreamEndpointConfig& endpoint) {
  const AdapterKindRow* row = &kGeneric;
  if (endpoint.upstream_type) {
    for (const auto& r : kRows) {
      if (r.word == *endpoint.upstream_type) row = &r;
    }
  }
  if (row->build == nullptr) {
    return err("upstream \"" + endpoint.id + "\": the " + std::string(row->word) +
               " adapter is not available in this build yet");
  }
  std::optional<std::string> key;
  if (endpoint.api_key) key = config::resolve_env_ref(*endpoint.api_key);
  AdapterSpec spec{endpoint, std::move(key), endpoint.effective_timeout_secs()};
  auto adapter = row->build(spec);
  if (!adapter) return err(std::move(adapter).error());

  (*adapter)->set_query_mode(row->initial_mode);
  if (endpoint.query_mode == "vector_only") {
    (*adapter)->set_query_mode(QueryMode::VectorOnly);
  } else if (endpoint.query_mode == "text_native") {
    (*adapter)->set_query_mode(QueryMode::TextNative);
  }

  BuiltUpstream out;
  out.name = endpoint.id;
  out.adapter = std::move(*adapter);
  out.kind = row->kind;
  out.max_concurrent = endpoint.effective_max_concurrent();
  out.weight = endpoint.effective_weight();
  out.priority = endpoint.effective_priority();
  out.enabled = endpoint.effective_enabled();
  return out;
}

}  // namespace quorvane::proxy::upstream
