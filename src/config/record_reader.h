#pragma once
// Reads parsed TOML values into configuration records under one set of rules shared by every
// record of the file: exact key matching, keys visited in ascending byte order, unknown keys
// skipped (but still walked for number overflow), second names, required keys, reader
// defaults, the array form, and the fixed reading messages.
//
// Declaring a record: give the struct default member initialisers for its reader defaults
// (lists default to empty, optional members to absent), add a static `deserialize`, and
// describe its keys once, in declaration order:
//
//   struct ServerConfig {
//     std::optional<std::string> listen;
//     std::optional<std::string> http_listen;
//     static ReadResult<ServerConfig> deserialize(const toml::Value& v);
//   };
//
//   ReadResult<ServerConfig> ServerConfig::deserialize(const toml::Value& v) {
//     static const RecordDecl<ServerConfig> decl =
//         RecordDecl<ServerConfig>("ServerConfig")
//             .key("listen", &ServerConfig::listen, read::text)
//             .key("http_listen", &ServerConfig::http_listen, read::text);
//     return decl.read(v);
//   }
//
// `key` accepts a member of the reader's value type or an optional of it. After a `key`:
// `.alias("second_name")`, `.required()` (missing -> "missing field `k`"; also needed in the
// array form) and `.needed_in_array()` (optional in a table but needed in the array form).
// `.length_text_count(n)` is only for records whose array length text differs from their key
// count. Nested records use `read::record<X>`, lists `read::list(r)`, named tables
// `read::map(r)`, generic values `read::any`. A custom reader is any object with a
// `value_type` and `ReadResult<value_type> operator()(const toml::Value&) const`; build its
// failures with `reading::invalid_type` and friends so messages stay uniform.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"
#include "config/toml.h"

namespace quorvane::config {

// A failure of reading: the message, the byte range of the value at fault (for a missing key,
// the table lacking it) and the keys from the top of the file down to it.
struct ReadError {
  std::string message;
  std::optional<toml::Span> span;
  std::vector<std::string> key_path;

  // The text users see, with the fault's line shown from the document.
  std::string render(std::string_view document) const {
    return toml::render_error(document, span, message, key_path);
  }
};

template <class T>
using ReadResult = Result<T, ReadError>;

namespace reading {

// What was found, as messages print it: "integer `5`", "string \"x\"", "sequence", "map", ...
std::string found_text(const toml::Value& v);
// "invalid type: {found}, expected {expected}"
ReadError invalid_type(const toml::Value& v, std::string_view expected);
// "invalid value: {found}, expected {expected}"
ReadError invalid_value(const toml::Value& v, std::string_view expected);
// "unknown variant `{word}`, expected ..." with the allowed words in backquotes.
ReadError unknown_variant(const toml::Value& v, std::string_view word, const std::vector<std::string_view>& words);
// A message of the reader's own at the value's position.
ReadError custom(const toml::Value& v, std::string message);
// The overflow failure of the value itself (an integer or float too large), if any.
std::optional<ReadError> overflow_of(const toml::Value& v);
// The first integer or float inside the value (the value itself included) that overflows.
std::optional<ReadError> find_overflow(const toml::Value& v);

// The integer classes the reader tells apart.
struct IntegerClass {
  enum Kind { Signed, Unsigned, Wide, Overflowed } kind;
  std::int64_t i = 0;   // Signed
  std::uint64_t u = 0;  // Unsigned
};
IntegerClass classify(const toml::Integer& n);

}  // namespace reading

namespace read {

struct TextReader {
  using value_type = std::string;
  ReadResult<std::string> operator()(const toml::Value& v) const;
};
struct BoolReader {
  using value_type = bool;
  ReadResult<bool> operator()(const toml::Value& v) const;
};
struct U32Reader {
  using value_type = std::uint32_t;
  ReadResult<std::uint32_t> operator()(const toml::Value& v) const;
};
struct U64Reader {
  using value_type = std::uint64_t;
  ReadResult<std::uint64_t> operator()(const toml::Value& v) const;
};
// The platform word: 64 bits, so it reads like u64 and differs only in its name.
struct UsizeReader {
  using value_type = std::size_t;
  ReadResult<std::size_t> operator()(const toml::Value& v) const;
};
struct I32Reader {
  using value_type = std::int32_t;
  ReadResult<std::int32_t> operator()(const toml::Value& v) const;
};
struct F32Reader {
  using value_type = float;
  ReadResult<float> operator()(const toml::Value& v) const;
};
struct F64Reader {
  using value_type = double;
  ReadResult<double> operator()(const toml::Value& v) const;
};
// Any TOML value, held as it is; integers must fit signed 64 bits.
struct AnyReader {
  using value_type = toml::Value;
  ReadResult<toml::Value> operator()(const toml::Value& v) const;
};

inline constexpr TextReader text{};
inline constexpr BoolReader boolean{};
inline constexpr U32Reader u32{};
inline constexpr U64Reader u64{};
inline constexpr UsizeReader usize{};
inline constexpr I32Reader i32{};
inline constexpr F32Reader f32{};
inline constexpr F64Reader f64{};
inline constexpr AnyReader any{};

template <class R>
struct ListReader {
  R element;
  using value_type = std::vector<typename R::value_type>;
  ReadResult<value_type> operator()(const toml::Value& v) const {
    if (auto o = reading::overflow_of(v)) return err(std::move(*o));
    if (v.kind != toml::Kind::Array) return err(reading::invalid_type(v, "a sequence"));
    value_type out;
    for (const auto& e : v.array) {
      auto r = element(e);
      if (!r) return err(std::move(r).error());
      out.push_back(std::move(r).value());
    }
    return out;
  }
};
template <class R>
constexpr ListReader<R> list(R element) {
  return ListReader<R>{element};
}

// A table of free names to values read as X; entries come out in ascending name order.
template <class R>
struct MapReader {
  R element;
  using value_type = std::map<std::string, typename R::value_type>;
  ReadResult<value_type> operator()(const toml::Value& v) const {
    if (auto o = reading::overflow_of(v)) return err(std::move(*o));
    if (v.kind == toml::Kind::DateTime) return value_type{};
    if (v.kind != toml::Kind::Table) return err(reading::invalid_type(v, "a map"));
    value_type out;
    for (const auto& [name, value] : v.table) {
      auto r = element(value);
      if (!r) {
        auto e = std::move(r).error();
        e.key_path.insert(e.key_path.begin(), name);
        return err(std::move(e));
      }
      out.emplace(name, std::move(r).value());
    }
    return out;
  }
};
template <class R>
constexpr MapReader<R> map(R element) {
  return MapReader<R>{element};
}

// A nested record, read by its own `deserialize`.
template <class T>
struct RecordReader {
  using value_type = T;
  ReadResult<T> operator()(const toml::Value& v) const { return T::deserialize(v); }
};
template <class T>
inline constexpr RecordReader<T> record{};

}  // namespace read

namespace detail {

// One declared key of a record, with its value reader erased to a function over the record.
struct FieldSlot {
  std::string name;
  std::vector<std::string> aliases;
  bool required = false;
  bool needed_in_array = false;
  // Reads the value into the record behind the pointer; nothing on success.
  std::function<std::optional<ReadError>(const toml::Value&, void*)> read;  // empty: reserved
};

// The shared algorithm: table form and array form over the declared slots.
std::optional<ReadError> read_record(const std::string& record_name, const std::vector<FieldSlot>& fields,
                                     std::optional<std::size_t> length_count, const toml::Value& v, void* out);

}  // namespace detail

template <class T>
class RecordDecl {
 public:
  explicit RecordDecl(std::string name) : name_(std::move(name)) {}

  template <class M, class R>
  RecordDecl&& key(std::string_view name, M T::*member, R reader) && {
    using V = typename R::value_type;
    static_assert(std::is_same_v<M, V> || std::is_same_v<M, std::optional<V>>,
                  "member must hold the reader's value type or an optional of it");
    detail::FieldSlot slot;
    slot.name = std::string(name);
    slot.read = [member, reader](const toml::Value& v, void* out) -> std::optional<ReadError> {
      auto r = reader(v);
      if (!r) return std::move(r).error();
      static_cast<T*>(out)->*member = std::move(r).value();
      return std::nullopt;
    };
    fields_.push_back(std::move(slot));
    return std::move(*this);
  }
  // A position of the array form whose key this record does not hold (skipped like an unknown key).
  RecordDecl&& reserved(std::string_view name) && {
    detail::FieldSlot slot;
    slot.name = std::string(name);
    fields_.push_back(std::move(slot));
    return std::move(*this);
  }
  RecordDecl&& alias(std::string_view second_name) && {
    fields_.back().aliases.emplace_back(second_name);
    return std::move(*this);
  }
  RecordDecl&& required() && {
    fields_.back().required = true;
    fields_.back().needed_in_array = true;
    return std::move(*this);
  }
  RecordDecl&& needed_in_array() && {
    fields_.back().needed_in_array = true;
    return std::move(*this);
  }
  RecordDecl&& length_text_count(std::size_t n) && {
    length_count_ = n;
    return std::move(*this);
  }

  ReadResult<T> read(const toml::Value& v) const {
    T out{};
    if (auto e = detail::read_record(name_, fields_, length_count_, v, &out)) return err(std::move(*e));
    return out;
  }

 private:
  std::string name_;
  std::vector<detail::FieldSlot> fields_;
  std::optional<std::size_t> length_count_;
};

}  // namespace quorvane::config
