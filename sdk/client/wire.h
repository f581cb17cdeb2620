#pragma once
// A small table-driven Protocol Buffers (proto3) codec over raw bytes. Each message type
// declares its fields once as a table of FieldSpecs; one encoder and one decoder serve all.
// The decoder reports faults as "failed to decode Protobuf message: " followed by the
// failing fields, innermost first, and the fault's description.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quorvane::sdk::wire {

enum class FieldKind {
  String,          // std::string, must be UTF-8 on reading
  Bytes,           // std::string, taken as it is
  Bool,            // bool
  Int32,           // std::int32_t, low 32 bits of the varint
  UInt32,          // std::uint32_t, low 32 bits of the varint
  UInt64,          // std::uint64_t
  Float,           // float, fixed 32-bit
  Double,          // double, fixed 64-bit
  RepeatedString,  // std::vector<std::string>
  RepeatedFloat,   // std::vector<float>, packed or unpacked on reading, packed on writing
  Message,         // std::optional<M>
  RepeatedMessage, // std::vector<M>
};

struct MessageSpec;

// One field of a message: how to find it in the record and how it travels.
struct FieldSpec {
  std::uint32_t number = 0;
  std::string_view name;
  FieldKind kind = FieldKind::String;
  void* (*access)(void* msg) = nullptr;
  const void* (*peek)(const void* msg) = nullptr;
  // Message fields only.
  const MessageSpec& (*nested)() = nullptr;
  void* (*add)(void* field) = nullptr;                       // new element / existing-or-new value
  std::size_t (*count)(const void* field) = nullptr;         // elements present (0 or 1 for optional)
  const void* (*at)(const void* field, std::size_t i) = nullptr;
};

struct MessageSpec {
  std::string_view name;
  std::span<const FieldSpec> fields;  // in field-number order
};

struct DecodeError {
  std::vector<std::pair<std::string_view, std::string_view>> stack;  // (message, field), innermost first
  std::string description;
  std::string to_string() const;
};

void encode_into(const MessageSpec& spec, const void* msg, std::string& out);
Result<void, DecodeError> decode_into(const MessageSpec& spec, void* msg, std::string_view bytes);

template <class M>
std::string encode(const M& msg) {
  std::string out;
  encode_into(M::spec(), &msg, out);
  return out;
}

template <class M>
Result<M, DecodeError> decode(std::string_view bytes) {
  M msg{};
  auto done = decode_into(M::spec(), &msg, bytes);
  if (!done) return err(std::move(done).error());
  return msg;
}

// Base-128 varint of a value, as the encoder writes it.
void put_varint(std::uint64_t value, std::string& out);

// ---- declaring fields ---------------------------------------------------------------------

namespace detail {

template <class T>
struct member_of;
template <class C, class T>
struct member_of<T C::*> {
  using owner = C;
  using type = T;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
constexpr FieldKind kind_of() {
  if constexpr (std::is_same_v<T, std::string>) return FieldKind::String;
  else if constexpr (std::is_same_v<T, bool>) return FieldKind::Bool;
  else if constexpr (std::is_same_v<T, std::int32_t>) return FieldKind::Int32;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return FieldKind::UInt32;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return FieldKind::UInt64;
  else if constexpr (std::is_same_v<T, float>) return FieldKind::Float;
  else if constexpr (std::is_same_v<T, double>) return FieldKind::Double;
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return FieldKind::RepeatedString;
  else if constexpr (std::is_same_v<T, std::vector<float>>) return FieldKind::RepeatedFloat;
  else if constexpr (is_optional<T>::value) return FieldKind::Message;
  else if constexpr (is_vector<T>::value) return FieldKind::RepeatedMessage;
  else static_assert(sizeof(T) == 0, "unsupported field type");
}

}  // namespace detail

// field<&Msg::member>(number, "name"): the kind follows from the member's type.
template <auto Member>
FieldSpec field(std::uint32_t number, std::string_view name) {
  using M = typename detail::member_of<decltype(Member)>::owner;
  using T = typename detail::member_of<decltype(Member)>::type;
  FieldSpec f;
  f.number = number;
  f.name = name;
  f.kind = detail::kind_of<T>();
  f.access = [](void* msg) -> void* { return &(static_cast<M*>(msg)->*Member); };
  f.peek = [](const void* msg) -> const void* { return &(static_cast<const M*>(msg)->*Member); };
  if constexpr (detail::is_optional<T>::value) {
    using S = typename T::value_type;
    f.nested = &S::spec;
    f.add = [](void* p) -> void* {
      auto& o = *static_cast<T*>(p);
      if (!o) o.emplace();
      return &*o;
    };
    f.count = [](const void* p) -> std::size_t { return static_cast<const T*>(p)->has_value() ? 1 : 0; };
    f.at = [](const void* p, std::size_t) -> const void* { return &**static_cast<const T*>(p); };
  } else if constexpr (detail::kind_of<T>() == FieldKind::RepeatedMessage) {
    using S = typename T::value_type;
    f.nested = &S::spec;
    f.add = [](void* p) -> void* { return &static_cast<T*>(p)->emplace_back(); };
    f.count = [](const void* p) -> std::size_t { return static_cast<const T*>(p)->size(); };
    f.at = [](const void* p, std::size_t i) -> const void* { return &(*static_cast<const T*>(p))[i]; };
  }
  return f;
}

// A `bytes` field: held as std::string but never checked for UTF-8.
template <auto Member>
FieldSpec bytes_field(std::uint32_t number, std::string_view name) {
  static_assert(std::is_same_v<typename detail::member_of<decltype(Member)>::type, std::string>);
  FieldSpec f = field<Member>(number, name);
  f.kind = FieldKind::Bytes;
  return f;
}

// A message with no fields (the many empty requests).
struct Empty {
  static const MessageSpec& spec();
};

}  // namespace quorvane::sdk::wire
