#pragma once
// A TOML 1.1.0 document reader for the configuration file. The whole document is parsed
// before anything reads it; a key given twice in one table is refused; every value keeps
// its byte range in the source; each table hands out its keys in ascending byte order.
// Integers are kept at full width so record readers can tell signed 64-bit, unsigned
// 64-bit and 128-bit values apart.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quorvane::config::toml {

struct Span {
  std::size_t begin = 0;  // byte offsets into the document, end exclusive
  std::size_t end = 0;
};

enum class Kind { String, Integer, Float, Boolean, DateTime, Array, Table };

struct Value;
// A table's entries sorted by key bytes, ascending; keys are unique.
using Table = std::vector<std::pair<std::string, Value>>;
using Array = std::vector<Value>;

// __extension__ keeps -Wpedantic quiet about the compiler's 128-bit integer.
__extension__ typedef unsigned __int128 Uint128;

struct Integer {
  bool negative = false;
  Uint128 magnitude = 0;  // absolute value
  bool overflowed = false;          // beyond both the signed and the unsigned 128-bit range
};

struct Value {
  Kind kind = Kind::Table;
  Span span;
  std::string text;              // String: the decoded text; DateTime: the value as written
  Integer integer;               // Integer
  double number = 0.0;           // Float
  bool float_overflowed = false; // Float: a finite literal whose value overflows to infinity
  bool boolean = false;          // Boolean
  Array array;                   // Array (inline arrays and arrays of tables)
  Table table;                   // Table (standard, inline, dotted)

  const Value* find(std::string_view key) const;  // Table only; nullptr when absent
};

struct ParseError {
  std::string message;
  std::optional<Span> span;
};

// The integer in decimal, with "-" when negative ("overflow" when it does not fit 128 bits).
std::string to_decimal(const Integer& value);

// Parses a whole document; the root is always a Table (its span is the whole document). A table
// opened by a header spans that header; one created on the way to a header or by a dotted key spans
// that key part. Date and time values keep their text as written.
Result<Value, ParseError> parse(std::string_view document);

// Writes an error the way every configuration failure is shown, each line ending in "\n":
//   TOML parse error at line L, column C      (both from 1; the column counts characters)
//     |                                       (blanks: digits of L plus one)
//   L | <source line>
//     |      ^^^                              (column blanks; one caret per byte of the span on
//   <message>                                  that line, at least one)
// or, without a position, "<message>\n" followed by "in `a.b.c`\n" when key_path is not empty.
// The shown line has credentials masked with one '*' per character: the value of an `api_key` or
// `shared_secret` key and the user-info of a URL.
std::string render_error(std::string_view document, const std::optional<Span>& span, std::string_view message,
                         const std::vector<std::string>& key_path = {});

}  // namespace quorvane::config::toml
