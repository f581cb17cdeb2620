/*
 * Implements the shared reading rules. Each scalar reader first checks for number overflow, then
 * the TOML kind, then whether the integer fits, and reports failures as ReadError values whose
 * messages come from the reading helpers in one fixed wording. classify sorts a sign-and-magnitude
 * TOML integer into signed 64, unsigned 64, wider or overflowed, and every integer reader and
 * found_text depend on that split. read_record walks a record either as a table, matching keys and
 * aliases to declared slots, or as an array, matching positions to slots. Errors found inside
 * tables gain their key at the front of key_path as they return upward, so the path reads from the
 * top down.
 */
#include "config/record_reader.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "config/float_text.h"

namespace quorvane::config {
namespace {

// Holds a TOML integer's magnitude for the limit comparisons below and for printing values too
// wide for 64 bits.
__extension__ typedef unsigned __int128 u128;

constexpr u128 kI64Max = static_cast<u128>(std::numeric_limits<std::int64_t>::max());
constexpr u128 kU64Max = static_cast<u128>(std::numeric_limits<std::uint64_t>::max());

// Writes the digits from the end of the buffer backwards. The largest 128-bit value has 39 digits,
// so 48 bytes is enough; for example, 120 is written as '0', then '2', then '1', and reads out as
// "120".
std::string u128_text(u128 n) {
  // Zero needs its own case, since the loop would write no digit for it.
  if (n == 0) return "0";
  char buf[48];
  char* p = buf + sizeof buf;
  while (n != 0) {
    *--p = static_cast<char>('0' + static_cast<int>(n % 10));
    n /= 10;
  }
  return std::string(p, buf + sizeof buf);
}

// The shortest text that reads back as the same double, never in exponent form, with ".0"
// added to a finite value written without a decimal point.
std::string float_text(double d) {
  std::string s = format_shortest(d);
  // For example, if the shortest text of 3.0 is "3", it becomes "3.0"; infinities and NaN keep the
  // text format_shortest gives them.
  if (std::isfinite(d) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Whether a debug print shows the code point as an escape rather than as itself: grapheme
// extenders (which would otherwise fuse with the opening quote or a neighbour) and everything
// that is not printable: controls, format characters, surrogates, private use, unassigned code
// points and separators other than the plain blank.
bool shown_escaped(UChar32 c) {
  // The plain blank is a space separator, so it has to be let through before the switch would
  // escape it.
  if (c == ' ') return false;
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

// A text in double quotes with the escapes a debug print of it uses.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  std::int32_t i = 0;
  const auto size = static_cast<std::int32_t>(text.size());
  while (i < size) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past one code point and sets c negative on a malformed sequence, which sends
    // it to the pass-through branch through the c >= 0 test.
    U8_NEXT(text.data(), i, size, c);
    switch (c) {
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (c >= 0 && shown_escaped(c)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
      out += hex;
    } else {
      // Also a broken sequence, which a decoded TOML string never holds, is passed through.
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  out += '"';
  return out;
}

// key_path starts empty; callers that know the key put it at the front as the error travels up.
ReadError at(const toml::Value& v, std::string message) { return ReadError{std::move(message), v.span, {}}; }

template <class U>
ReadResult<U> read_unsigned(const toml::Value& v, std::string_view name) {
  // Overflow is tested first, so an overflowed number gets the overflow message rather than a type
  // or range one.
  if (auto o = reading::overflow_of(v)) return err(std::move(*o));
  if (v.kind != toml::Kind::Integer) return err(reading::invalid_type(v, name));
  const auto c = reading::classify(v.integer);
  constexpr auto max = std::numeric_limits<U>::max();
  switch (c.kind) {
    case reading::IntegerClass::Signed:
      // For u32, both -1 and 4294967296 (which classifies as Signed) are invalid values; the cast
      // to unsigned happens only once c.i >= 0 is known.
      if (c.i < 0 || static_cast<std::uint64_t>(c.i) > max) return err(reading::invalid_value(v, name));
      return static_cast<U>(c.i);
    case reading::IntegerClass::Unsigned:
      if (c.u > max) return err(reading::invalid_value(v, name));
      return static_cast<U>(c.u);
    // Only Wide reaches this branch, because overflowed integers were caught above; a wider
    // integer is called a wrong type, not an out-of-range value.
    default:
      return err(reading::invalid_type(v, name));
  }
}

template <class F>
ReadResult<F> read_float(const toml::Value& v, std::string_view name) {
  if (auto o = reading::overflow_of(v)) return err(std::move(*o));
  // Integers are accepted where floats are expected, so 3 reads as 3.0; Wide integers fall through
  // to the type error.
  if (v.kind == toml::Kind::Float) return static_cast<F>(v.number);
  if (v.kind == toml::Kind::Integer) {
    const auto c = reading::classify(v.integer);
    if (c.kind == reading::IntegerClass::Signed) return static_cast<F>(c.i);
    if (c.kind == reading::IntegerClass::Unsigned) return static_cast<F>(c.u);
  }
  return err(reading::invalid_type(v, name));
}

// Walks the value like find_overflow but also refuses integers beyond signed 64 bits: values only
// unsigned 64 can hold get a custom message, and wider ones a type error.
std::optional<ReadError> check_any(const toml::Value& v) {
  if (auto o = reading::overflow_of(v)) return o;
  switch (v.kind) {
    case toml::Kind::Integer: {
      const auto c = reading::classify(v.integer);
      if (c.kind == reading::IntegerClass::Unsigned) return reading::custom(v, "u64 value was too large");
      if (c.kind == reading::IntegerClass::Wide) return reading::invalid_type(v, "any valid TOML value");
      return std::nullopt;
    }
    case toml::Kind::Array:
      for (const auto& e : v.array)
        if (auto o = check_any(e)) return o;
      return std::nullopt;
    case toml::Kind::Table:
      for (const auto& [k, e] : v.table)
        if (auto o = check_any(e)) {
          // Table keys are prepended as the failure returns, so nested keys end up in top-down
          // order; array positions add nothing.
          o->key_path.insert(o->key_path.begin(), k);
          return o;
        }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

namespace reading {

// The sign decides which limit applies, because the TOML integer keeps its sign apart from its
// magnitude.
IntegerClass classify(const toml::Integer& n) {
  if (n.overflowed) return {IntegerClass::Overflowed};
  if (n.negative) {
    if (n.magnitude <= kI64Max + 1) {
      // -(2^63) is representable although +2^63 is not.
      const auto m = static_cast<std::uint64_t>(n.magnitude);
      // Two's complement negation in unsigned arithmetic avoids signed overflow: a magnitude of
      // 2^63 gives ~m+1 = 2^63, which converts to the int64 minimum.
      return {IntegerClass::Signed, static_cast<std::int64_t>(~m + 1)};
    }
    return {IntegerClass::Wide};
  }
  if (n.magnitude <= kI64Max) return {IntegerClass::Signed, static_cast<std::int64_t>(n.magnitude)};
  // For example, +2^63 is too large for int64 but fits uint64, so it becomes Unsigned.
  if (n.magnitude <= kU64Max) return {IntegerClass::Unsigned, 0, static_cast<std::uint64_t>(n.magnitude)};
  return {IntegerClass::Wide};
}

std::string found_text(const toml::Value& v) {
  switch (v.kind) {
    case toml::Kind::String:
      return "string " + quoted(v.text);
    case toml::Kind::Integer: {
      const auto c = classify(v.integer);
      switch (c.kind) {
        case IntegerClass::Signed: return "integer `" + std::to_string(c.i) + "`";
        case IntegerClass::Unsigned: return "integer `" + std::to_string(c.u) + "`";
        case IntegerClass::Wide:
          // Wide values are printed from the raw magnitude, since they fit no 64-bit type.
          return v.integer.negative ? "integer `-" + u128_text(v.integer.magnitude) + "` as i128"
                                    : "integer `" + u128_text(v.integer.magnitude) + "` as u128";
        // No number is printed for an overflowed integer.
        case IntegerClass::Overflowed: return "integer";
      }
      return "integer";
    }
    case toml::Kind::Float:
      return "floating point `" + float_text(v.number) + "`";
    case toml::Kind::Boolean:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case toml::Kind::Array:
      return "sequence";
    case toml::Kind::DateTime:
    // A date-time is described as a map, just as read_record and MapReader read it as a table.
    case toml::Kind::Table:
      return "map";
  }
  return "map";
}

ReadError invalid_type(const toml::Value& v, std::string_view expected) {
  return at(v, "invalid type: " + found_text(v) + ", expected " + std::string(expected));
}

ReadError invalid_value(const toml::Value& v, std::string_view expected) {
  return at(v, "invalid value: " + found_text(v) + ", expected " + std::string(expected));
}

// Words {a, b} give "expected `a` or `b`"; {a, b, c} give "expected one of `a`, `b`, `c`"; one
// word gives "expected `a`"; none give "expected no variants".
ReadError unknown_variant(const toml::Value& v, std::string_view word, const std::vector<std::string_view>& words) {
  std::string m = "unknown variant `";
  m.append(word).append("`, expected ");
  if (words.empty()) m.append("no variants");
  if (words.size() >= 3) m.append("one of ");
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) m.append(words.size() == 2 ? " or " : ", ");
    m.append("`").append(words[i]).append("`");
  }
  return at(v, std::move(m));
}

ReadError custom(const toml::Value& v, std::string message) { return at(v, std::move(message)); }

std::optional<ReadError> overflow_of(const toml::Value& v) {
  // Only these two kinds carry overflow flags; every other kind passes.
  if (v.kind == toml::Kind::Integer && v.integer.overflowed) return at(v, "integer number overflowed");
  if (v.kind == toml::Kind::Float && v.float_overflowed) return at(v, "floating-point number overflowed");
  return std::nullopt;
}

// Depth-first, returning the first overflow in array order and table iteration order.
std::optional<ReadError> find_overflow(const toml::Value& v) {
  if (auto o = overflow_of(v)) return o;
  if (v.kind == toml::Kind::Array) {
    for (const auto& e : v.array)
      if (auto o = find_overflow(e)) return o;
  } else if (v.kind == toml::Kind::Table) {
    for (const auto& [k, e] : v.table)
      if (auto o = find_overflow(e)) {
        o->key_path.insert(o->key_path.begin(), k);
        return o;
      }
  }
  return std::nullopt;
}

}  // namespace reading

namespace read {

ReadResult<std::string> TextReader::operator()(const toml::Value& v) const {
  if (auto o = reading::overflow_of(v)) return err(std::move(*o));
  if (v.kind != toml::Kind::String) return err(reading::invalid_type(v, "a string"));
  return v.text;
}

ReadResult<bool> BoolReader::operator()(const toml::Value& v) const {
  if (auto o = reading::overflow_of(v)) return err(std::move(*o));
  if (v.kind != toml::Kind::Boolean) return err(reading::invalid_type(v, "a boolean"));
  return v.boolean;
}

ReadResult<std::uint32_t> U32Reader::operator()(const toml::Value& v) const {
  return read_unsigned<std::uint32_t>(v, "u32");
}
ReadResult<std::uint64_t> U64Reader::operator()(const toml::Value& v) const {
  return read_unsigned<std::uint64_t>(v, "u64");
}
ReadResult<std::size_t> UsizeReader::operator()(const toml::Value& v) const {
  return read_unsigned<std::size_t>(v, "usize");
}

ReadResult<std::int32_t> I32Reader::operator()(const toml::Value& v) const {
  if (auto o = reading::overflow_of(v)) return err(std::move(*o));
  if (v.kind != toml::Kind::Integer) return err(reading::invalid_type(v, "i32"));
  const auto c = reading::classify(v.integer);
  if (c.kind == reading::IntegerClass::Signed) {
    // For example, 2147483648 classifies as Signed but is above the i32 maximum, so it is reported
    // as an invalid value.
    if (c.i < std::numeric_limits<std::int32_t>::min() || c.i > std::numeric_limits<std::int32_t>::max())
      return err(reading::invalid_value(v, "i32"));
    return static_cast<std::int32_t>(c.i);
  }
  // Unsigned-only values are out of range rather than a wrong type; only Wide values get the type
  // error below.
  if (c.kind == reading::IntegerClass::Unsigned) return err(reading::invalid_value(v, "i32"));
  return err(reading::invalid_type(v, "i32"));
}

ReadResult<float> F32Reader::operator()(const toml::Value& v) const { return read_float<float>(v, "f32"); }
ReadResult<double> F64Reader::operator()(const toml::Value& v) const { return read_float<double>(v, "f64"); }

ReadResult<toml::Value> AnyReader::operator()(const toml::Value& v) const {
  if (auto o = check_any(v)) return err(std::move(*o));
  return v;
}

}  // namespace read

namespace detail {

// out must point at the record type the slots' readers were built for; reading stops at the first
// failure, leaving the fields already read set.
std::optional<ReadError> read_record(const std::string& record_name, const std::vector<FieldSlot>& fields,
                                     std::optional<std::size_t> length_count, const toml::Value& v, void* out) {
  if (auto o = reading::overflow_of(v)) return o;
  // Array form: element i feeds slot i, and elements beyond the last slot are neither read nor
  // walked for overflow.
  if (v.kind == toml::Kind::Array) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto& f = fields[i];
      if (i >= v.array.size()) {
        if (f.needed_in_array) {
          // For example, a one-element array for a three-slot record whose second slot is needed
          // gives "invalid length 1, expected struct X with 3 elements" unless length_count
          // overrides the 3.
          const auto n = length_count.value_or(fields.size());
          return reading::custom(v, "invalid length " + std::to_string(v.array.size()) + ", expected struct " +
                                        record_name + " with " + std::to_string(n) + " elements");
        }
        continue;
      }
      const auto& e = v.array[i];
      // A reserved slot only has its element walked for overflow.
      auto failure = f.read ? f.read(e, out) : reading::find_overflow(e);
      if (failure) return failure;
    }
    return std::nullopt;
  }
  // A date-time is accepted here and then treated as a table with no known keys.
  if (v.kind != toml::Kind::Table && v.kind != toml::Kind::DateTime)
    return reading::invalid_type(v, "struct " + record_name);

  // A date or time reads as a table whose only key is none of ours: every key stays unseen.
  std::vector<bool> seen(fields.size(), false);
  if (v.kind == toml::Kind::Table) {
    for (const auto& [key, value] : v.table) {
      std::optional<std::size_t> slot;
      // The first slot whose name or alias matches wins; reserved slots are skipped, so their
      // names count as unknown keys in the table form.
      for (std::size_t i = 0; i < fields.size() && !slot; ++i) {
        if (!fields[i].read) continue;
        if (fields[i].name == key) slot = i;
        for (const auto& a : fields[i].aliases)
          if (a == key) slot = i;
      }
      std::optional<ReadError> failure;
      if (!slot) {
        failure = reading::find_overflow(value);
      } else if (seen[*slot]) {
        failure = reading::custom(value, "duplicate field `" + fields[*slot].name + "`");
      } else {
        failure = fields[*slot].read(value, out);
        seen[*slot] = true;
      }
      if (failure) {
        failure->key_path.insert(failure->key_path.begin(), key);
        return failure;
      }
    }
  }
  // Missing fields are checked only after every key is read, so a faulty value is reported before
  // a missing one; the error points at the whole table.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!seen[i] && fields[i].required) return reading::custom(v, "missing field `" + fields[i].name + "`");
  return std::nullopt;
}

}  // namespace detail
}  // namespace quorvane::config
