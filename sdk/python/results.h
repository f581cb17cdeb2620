#pragma once
// The search result classes PyQueryResponse and PySearchResult, shared by Engine.query and the
// client's search methods. Both show results where they are already held instead of copies.
#include "sdk/python/result_class.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proxy/packed_results.h"
#include "proxy/records.h"

namespace quorvane::py {

// One result of a client reply, as decoded: its metadata is already text.
struct SearchResultRecord {
  std::string id;
  float score = 0.0f;
  std::string content;
  std::optional<std::string> metadata_json;
  std::string upstream_id;
};

// The results of one answer, held by whatever already holds them and shared by every object that
// shows them: a client reply's decoded results, or the results the engine found, which are a
// cache entry's (the share keeps the entry alive, so a hit neither copies nor converts anything:
// what the cache holds is held once; a miss is served from the entry it stored) or, for a query
// that joined another's flight, that query's answer. Nothing here ever changes.
class SharedResults {
 public:
  using Decoded = std::shared_ptr<const std::vector<SearchResultRecord>>;
  using Found = std::shared_ptr<const std::vector<proxy::SearchResult>>;
  using Stored = std::shared_ptr<const proxy::PackedResults>;

  SharedResults() = default;  // no results
  explicit SharedResults(Decoded results) : held_(std::move(results)) {}
  explicit SharedResults(Found results) : held_(std::move(results)) {}
  explicit SharedResults(Stored results) : held_(std::move(results)) {}

  // The same results, of which only the first `n` are shown: an answer the engine shares between
  // queries asking different top_k, shown to one of them, with nothing copied.
  SharedResults first(std::size_t n) && {
    shown_ = n;
    return std::move(*this);
  }

  std::size_t size() const;
  // A new PySearchResult showing result `i` through a share of its holder; nullptr with the
  // error set.
  PyObject* item(std::size_t i) const;

 private:
  std::variant<Decoded, Found, Stored> held_;
  std::size_t shown_ = SIZE_MAX;
};

inline SharedResults share_results(std::vector<SearchResultRecord> results) {
  return SharedResults(std::make_shared<const std::vector<SearchResultRecord>>(std::move(results)));
}

// One result of a cache entry's packed results, through a share of its holder.
struct PackedItem {
  std::shared_ptr<const proxy::PackedResults> results;
  std::size_t index = 0;
  proxy::PackedResult operator*() const { return (*results)[index]; }
};

// PySearchResult's record: one result, read where it is held. The metadata of an answer the
// engine did not store is written as JSON text on each read of `metadata_json`, like every other
// property's value; a stored one keeps that text already.
struct SearchResultView {
  std::variant<std::shared_ptr<const SearchResultRecord>, std::shared_ptr<const proxy::SearchResult>, PackedItem>
      result;
};

struct QueryResponseRecord {
  SharedResults results;
  std::int32_t cache_status = 0;
  std::uint64_t took_ms = 0;
  std::uint64_t generated_at = 0;
};

template <>
struct ResultClass<SearchResultView> {
  static PyTypeObject* type();
};
template <>
struct ResultClass<QueryResponseRecord> {
  static PyTypeObject* type();
};

// A new list of new PySearchResult objects, each a view of one result.
PyObject* to_py(const SharedResults& results);

namespace PySearchResult {
inline PyTypeObject* type_object() { return ResultClass<SearchResultView>::type(); }
}  // namespace PySearchResult

namespace PyQueryResponse {
inline PyTypeObject* type_object() { return ResultClass<QueryResponseRecord>::type(); }
inline PyObject* into_object(QueryResponseRecord record) { return py::into_object(std::move(record)); }
}  // namespace PyQueryResponse

}  // namespace quorvane::py
