#pragma once
// The search result classes PyQueryResponse and PySearchResult: immutable snapshots whose
// properties build new Python values on every read.
#include "sdk/python/pyref.h"

#include <cstdint>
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

struct QueryResponseRecord {
  std::vector<SearchResultRecord> results;
  std::int32_t cache_status = 0;
  std::uint64_t took_ms = 0;
  std::uint64_t generated_at = 0;
};

namespace PySearchResult {
PyTypeObject* type_object();
PyObject* into_object(SearchResultRecord record);
// A new Python list of new PySearchResult objects copied from the records.
PyObject* to_list(const std::vector<SearchResultRecord>& records);
}  // namespace PySearchResult

namespace PyQueryResponse {
PyTypeObject* type_object();
PyObject* into_object(QueryResponseRecord record);
}  // namespace PyQueryResponse

// Converters of record fields to new Python values (shared by every result class).
PyObject* to_py(const std::string& s);
PyObject* to_py(const std::optional<std::string>& s);
PyObject* to_py(std::uint64_t v);
PyObject* to_py(std::int32_t v);
PyObject* to_py(std::uint32_t v);
PyObject* to_py(float v);
PyObject* to_py(double v);
PyObject* to_py(bool v);

}  // namespace quorvane::py
