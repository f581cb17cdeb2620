/*
 * Each builder sets the kind together with the one field that kind uses, so the values look like
 * ones the parser makes.
 */
#pragma once
// Hand-built TOML values for reader tests that need no document text.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/record_reader.h"

namespace quorvane::config::testing {

inline toml::Value Str(std::string s) {
  toml::Value v;
  v.kind = toml::Kind::String;
  v.text = std::move(s);
  return v;
}
inline toml::Value Int(std::int64_t n) {
  toml::Value v;
  v.kind = toml::Kind::Integer;
  v.integer.negative = n < 0;
  // The unsigned subtraction gives the magnitude even for INT64_MIN, whose negation does not fit
  // in int64.
  v.integer.magnitude = n < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(n)
                              : static_cast<std::uint64_t>(n);
  return v;
}
inline toml::Value UInt(std::uint64_t n, std::uint64_t high = 0, bool negative = false) {
  toml::Value v;
  v.kind = toml::Kind::Integer;
  v.integer.negative = negative;
  v.integer.magnitude = n;
  // `high` fills the upper 64 bits of the wider magnitude, reaching values beyond uint64 such as
  // 2^64 with n = 0, high = 1.
  v.integer.magnitude += static_cast<decltype(v.integer.magnitude)>(high) << 64;
  return v;
}
inline toml::Value Flt(double d, bool overflowed = false) {
  toml::Value v;
  v.kind = toml::Kind::Float;
  v.number = d;
  v.float_overflowed = overflowed;
  return v;
}
inline toml::Value Bool(bool b) {
  toml::Value v;
  v.kind = toml::Kind::Boolean;
  v.boolean = b;
  return v;
}
inline toml::Value Date() {
  toml::Value v;
  v.kind = toml::Kind::DateTime;
  v.text = "2024-01-01";
  return v;
}
inline toml::Value Arr(std::vector<toml::Value> items) {
  toml::Value v;
  v.kind = toml::Kind::Array;
  v.array = std::move(items);
  return v;
}
inline toml::Value Tbl(std::vector<std::pair<std::string, toml::Value>> entries) {
  toml::Value v;
  v.kind = toml::Kind::Table;
  // Entries are sorted by key so the table matches the parser's byte-ordered tables; with
  // duplicate keys their order is not fixed.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  v.table = std::move(entries);
  return v;
}

}  // namespace quorvane::config::testing
