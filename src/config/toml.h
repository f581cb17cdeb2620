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

struct Integer {
  bool negative = false;
  unsigned __int128 magnitude = 0;  // absolute value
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

// Parses a whole document; the root is always a Table.
Result<Value, ParseError> parse(std::string_view document);

// Writes an error the way every configuration failure is shown:
//   TOML parse error at line L, column C
//     |
//   L | <source line>
//     |      ^^^
//   <message>
// or, without a position, "<message>" followed by " in `a.b.c`" when key_path is not empty.
std::string render_error(std::string_view document, const std::optional<Span>& span, std::string_view message,
                         const std::vector<std::string>& key_path = {});

}  // namespace quorvane::config::toml
