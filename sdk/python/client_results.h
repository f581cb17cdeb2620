#pragma once
// The result classes of QuorvaneClient's replies. Their records are the SDK's reply messages
// themselves, except where a property differs from its message field (the search results, whose
// metadata becomes an optional text) or where the class keeps fewer fields than the message.
#include "sdk/python/results.h"

#include <optional>
#include <string>
#include <vector>

#include "sdk/client/admin_messages.h"
#include "sdk/client/context_messages.h"
#include "sdk/client/observability_messages.h"
#include "sdk/client/search_messages.h"

namespace quorvane::py {

struct FederatedQueryRecord {
  SharedResults results;
  std::int32_t cache_status = 0;
  std::uint64_t took_ms = 0;
  std::optional<sdk::FederatedStats> stats;
};

// PySdkConfig: client settings with writable properties; no operation makes one.
struct SdkConfigRecord {
  std::string grpc_url;
  std::string http_url;
  std::optional<std::string> api_key;
};

// The reply's search results as records, their texts moved: metadata bytes become the text
// when they are non-empty UTF-8, else None.
std::vector<SearchResultRecord> convert_search_results(std::vector<sdk::SearchResult> results);

#define QV_RESULT_CLASS(Record)          \
  template <>                            \
  struct ResultClass<Record> {           \
    static PyTypeObject* type();         \
  }

QV_RESULT_CLASS(sdk::BatchQueryResponse);
QV_RESULT_CLASS(FederatedQueryRecord);
QV_RESULT_CLASS(sdk::FederatedStats);
QV_RESULT_CLASS(sdk::StatsResponse);
QV_RESULT_CLASS(sdk::CircuitStatusResponse);
QV_RESULT_CLASS(sdk::QueueStatsResponse);
QV_RESULT_CLASS(sdk::ClientInfo);
QV_RESULT_CLASS(sdk::ClientsResponse);
QV_RESULT_CLASS(sdk::UpstreamInfo);
QV_RESULT_CLASS(sdk::PoolStatusResponse);
QV_RESULT_CLASS(sdk::ReloadResponse);
QV_RESULT_CLASS(sdk::CacheClearResponse);
QV_RESULT_CLASS(sdk::CacheWarmupResponse);
QV_RESULT_CLASS(sdk::CacheEvictResponse);
QV_RESULT_CLASS(sdk::CacheIntegrityResponse);
QV_RESULT_CLASS(sdk::AgentInfo);
QV_RESULT_CLASS(sdk::ListAgentsResponse);
QV_RESULT_CLASS(sdk::ContextInfo);
QV_RESULT_CLASS(sdk::ListContextsResponse);
QV_RESULT_CLASS(sdk::SwitchContextResponse);
QV_RESULT_CLASS(sdk::CreateContextResponse);
QV_RESULT_CLASS(sdk::ContextStats);
QV_RESULT_CLASS(sdk::DistillEntry);
QV_RESULT_CLASS(SdkConfigRecord);

#undef QV_RESULT_CLASS

}  // namespace quorvane::py

namespace quorvane::py {

// How a reply reaches Python: `settle` runs without the interpreter lock (on a runtime thread
// for awaitables) and turns the reply into the record the class keeps, dropping what no property
// shows; `build` runs with the lock held and makes the object.
template <class R>
struct BuildsObject {
  using Record = R;
  static PyObject* build(Record&& record) { return into_object(std::move(record)); }
};

template <class Reply>
struct Returned : BuildsObject<Reply> {
  static Reply settle(Reply&& reply) { return std::move(reply); }
};

template <>
struct Returned<sdk::QueryResponse> : BuildsObject<QueryResponseRecord> {
  static Record settle(sdk::QueryResponse&& r) {
    return {share_results(convert_search_results(std::move(r.results))), r.cache_status, r.took_ms, r.generated_at};
  }
};

template <>
struct Returned<sdk::FederatedQueryResponse> : BuildsObject<FederatedQueryRecord> {
  static Record settle(sdk::FederatedQueryResponse&& r) {
    return {share_results(convert_search_results(std::move(r.results))), r.cache_status, r.took_ms,
            std::move(r.stats)};
  }
};

// The per-query answers of a batch reach Python in no form.
template <>
struct Returned<sdk::BatchQueryResponse> : BuildsObject<sdk::BatchQueryResponse> {
  static Record settle(sdk::BatchQueryResponse&& r) {
    r.results = {};
    return std::move(r);
  }
};

template <>
struct Returned<sdk::ReloadResponse> : BuildsObject<sdk::ReloadResponse> {
  static Record settle(sdk::ReloadResponse&& r) {
    r.restart_required = {};
    return std::move(r);
  }
};

// The distill stream becomes a plain list of entry objects, made once at its final length.
template <>
struct Returned<std::vector<sdk::DistillEntry>> {
  using Record = std::vector<sdk::DistillEntry>;
  static Record settle(Record&& r) { return std::move(r); }
  static PyObject* build(Record&& entries) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      PyObject* item = into_object(std::move(entries[i]));
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  }
};

// Replies whose methods return None: released unread.
template <class Reply>
struct Discarded {
  struct Record {};
  static Record settle(Reply&&) { return {}; }
  static PyObject* build(Record&&) { Py_RETURN_NONE; }
};

}  // namespace quorvane::py
