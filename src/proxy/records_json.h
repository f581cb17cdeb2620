#pragma once
// Strict JSON reading and compact writing of the result records, as backends that speak our
// own protocol send them and as the change bus carries them.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "proxy/records.h"

namespace quorvane::proxy {

// The other answer shape the own protocol accepts: {"results": [...]}.
struct Wrapper {
  std::vector<SearchResult> results;
  friend bool operator==(const Wrapper&, const Wrapper&) = default;
};

// Why a text did not read as a record. Callers decide what a failure means; the text is for tests.
struct JsonError {
  std::string message;
};

// Readers: a record is a JSON object (unknown keys skipped, field keys at most once) or an array
// of its field values in field order. Only whitespace may surround the top-level value, and
// containers nested 128 levels deep or more are refused before they are descended into.
Result<QueryResponse, JsonError> read_query_response(std::string_view text);
Result<std::vector<SearchResult>, JsonError> read_search_results(std::string_view text);
Result<Wrapper, JsonError> read_wrapper(std::string_view text);
// read_query_response, except that an object with its results that lacks only fields a response
// requires gives the wrapper read_wrapper would read from it (`wrapper` set, the results in
// `response.results`, the rest of `response` as left unset). One reading for the two shapes a
// backend usually sends; a text this fails on may still read as a list or, with keys a
// response reads strictly, as a wrapper.
struct ResponseOrWrapper {
  QueryResponse response;
  bool wrapper = false;
};
Result<ResponseOrWrapper, JsonError> read_response_or_wrapper(std::string_view text);

// Compact JSON, keys in record order; fails only on text that is not valid UTF-8.
Result<std::string, JsonError> to_json(const QueryResponse& response);

// Compact text of a JSON value (keys in the order the value keeps them). Invalid UTF-8 inside
// strings is replaced rather than refused, so size estimates and hashes never fail.
std::string compact_json(const nlohmann::json& value);

// Appends `s` as a JSON string literal; false (with `out` partly written) when `s` is not
// valid UTF-8.
bool append_json_string(std::string& out, std::string_view s);

// The shortest decimal text that reads back to the same 32-bit float ("0.5", "1.0", "1e20").
// Only for finite values.
std::string format_f32(float value);

}  // namespace quorvane::proxy
