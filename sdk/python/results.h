#pragma once
// The search result classes PyQueryResponse and PySearchResult, shared by Engine.query and the
// client's search methods.
#include "sdk/python/result_class.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::py {

struct SearchResultRecord {
  std::string id;
  float score = 0.0f;
  std::string content;
  std::optional<std::string> metadata_json;
  std::string upstream_id;
};

// A list of results shared by every record that shows it. Lists never change once made, so an
// answer served again from the cache hands out the same list instead of a copy of its texts.
using SharedResults = std::shared_ptr<const std::vector<SearchResultRecord>>;
inline SharedResults share_results(std::vector<SearchResultRecord> results) {
  return std::make_shared<const std::vector<SearchResultRecord>>(std::move(results));
}

struct QueryResponseRecord {
  SharedResults results;  // never null
  std::int32_t cache_status = 0;
  std::uint64_t took_ms = 0;
  std::uint64_t generated_at = 0;
};

template <>
struct ResultClass<SearchResultRecord> {
  static PyTypeObject* type();
};
template <>
struct ResultClass<QueryResponseRecord> {
  static PyTypeObject* type();
};

// A new list of new PySearchResult objects, as for a list held by value.
PyObject* to_py(const SharedResults& results);

namespace PySearchResult {
inline PyTypeObject* type_object() { return ResultClass<SearchResultRecord>::type(); }
}  // namespace PySearchResult

namespace PyQueryResponse {
inline PyTypeObject* type_object() { return ResultClass<QueryResponseRecord>::type(); }
inline PyObject* into_object(QueryResponseRecord record) { return py::into_object(std::move(record)); }
}  // namespace PyQueryResponse

}  // namespace quorvane::py
