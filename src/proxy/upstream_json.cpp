#include "proxy/upstream_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/unicode.h"
#include "config/float_text.h"

namespace quorvane::proxy::upstream {

namespace detail {

namespace {
// Containers nested this deep are refused: 127 levels are read, 128 are not, as the own
// protocol's reader does.
constexpr std::size_t kMaxDepth = ParserLease::kBound;
// The bound the parsers run with. The parser counts only containers that hold something, and
// refuses one at its bound or deeper. Bounded a level short, a parse that succeeds has had them
// at most 126 levels deep and empty ones at most 127, so it keeps the rule with no pass of its
// own; one it refuses for depth has one 127 levels deep or more, and only then is the answer
// parsed again at the full bound and looked through by too_deep() for an empty container 128
// levels deep. Only hostile answers nest that far.
constexpr std::size_t kParseBound = kMaxDepth - 1;
// Answers up to this size are parsed by the thread's own parser, which keeps its buffers (about
// 14 bytes per byte of capacity, so a few hundred KiB per runtime thread).
constexpr std::size_t kWarmCapacity = 64 << 10;

std::unique_ptr<simdjson::dom::parser> new_parser(std::size_t capacity, std::size_t bound) {
  auto p = std::make_unique<simdjson::dom::parser>();
  // Without memory now the parser allocates at its first parse, with simdjson's own depth bound
  // of 1024, which the converters' recursion still stands; it does not settle the rule, so
  // too_deep() keeps the bound exact.
  if (p->allocate(capacity, bound) != simdjson::SUCCESS) return p;
  return p;
}
}  // namespace

bool too_deep(std::string_view text) {
  // The parser's own bound is not exact: a container kMaxDepth levels deep passes it when empty.
  // Most of an answer's bytes are string contents, which memchr skips a quote at a time.
  if (text.size() < 2 * kMaxDepth) return false;
  std::size_t depth = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    switch (*p++) {
      case '"':
        for (;;) {
          const auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
          if (q == nullptr) return false;
          std::size_t slashes = 0;
          while (q - slashes > p && q[-1 - static_cast<std::ptrdiff_t>(slashes)] == '\\') ++slashes;
          p = q + 1;
          if (slashes % 2 == 0) break;  // not escaped: the string ends here
        }
        break;
      case '[':
      case '{':
        if (++depth >= kMaxDepth) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default: break;
    }
  }
  return false;
}

std::optional<std::string> widen_big_integers(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool changed = false;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '"') {  // copy the string whole, escapes included
      std::size_t j = i + 1;
      while (j < n && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, n);
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t j = i + (c == '-' ? 1 : 0);
    while (j < n && text[j] >= '0' && text[j] <= '9') ++j;
    const bool fraction = j < n && (text[j] == '.' || text[j] == 'e' || text[j] == 'E');
    if (fraction) {  // a number with a fraction or exponent is already read as a double: copy it whole
      while (j < n && ((text[j] >= '0' && text[j] <= '9') || text[j] == '.' || text[j] == 'e' || text[j] == 'E' ||
                       text[j] == '+' || text[j] == '-')) {
        ++j;
      }
    }
    const std::string_view token = text.substr(i, j - i);
    std::int64_t as_signed = 0;
    std::uint64_t as_unsigned = 0;
    const char* first = token.data();
    const char* last = token.data() + token.size();
    const bool fits = fraction || token.size() <= 1 ||
                      (c == '-' ? std::from_chars(first, last, as_signed).ec == std::errc()
                                : std::from_chars(first, last, as_unsigned).ec == std::errc());
    double nearest = 0;
    char buf[32];
    std::to_chars_result written{};
    if (!fits && std::from_chars(first, last, nearest).ec == std::errc() &&
        (written = std::to_chars(buf, buf + sizeof buf, nearest)).ec == std::errc()) {
      // The shortest text of the nearest double: few enough digits for the parser's exact path.
      out.append(buf, written.ptr);
      if (std::string_view(buf, static_cast<std::size_t>(written.ptr - buf)).find_first_of(".e") ==
          std::string_view::npos) {
        out += ".0";
      }
      changed = true;
    } else {
      out.append(token);
    }
    i = j;
  }
  if (!changed) return std::nullopt;
  return out;
}

ParserLease::ParserLease(std::size_t size) {
  if (size > kWarmCapacity) {
    own_ = new_parser(size, kParseBound);
    return;
  }
  thread_local std::unique_ptr<simdjson::dom::parser> warm = new_parser(kWarmCapacity, kParseBound);
  shared_ = warm.get();
}

simdjson::error_code ParserLease::parse(std::string_view text, Element& root) {
  auto e = get().parse(text.data(), text.size()).get(root);
  if (e == simdjson::DEPTH_ERROR && get().max_depth() < kMaxDepth) {
    // Up to where this parse stopped, one bounded at kMaxDepth reads the same; past it, that one
    // may still read the answer or stop for another reason. The warm parser keeps its bound.
    own_ = new_parser(text.size(), kMaxDepth);
    e = own_->parse(text.data(), text.size()).get(root);
  }
  return e;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

std::optional<Element> member(Element object, std::string_view key) {
  simdjson::dom::object o;
  if (object.get(o) != simdjson::SUCCESS) return std::nullopt;
  for (auto field : o) {
    if (field.key == key) return field.value;
  }
  return std::nullopt;
}

std::optional<std::string> text_member(Element object, std::string_view key) {
  auto v = member(object, key);
  auto text = v ? as_text(*v) : std::nullopt;
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::optional<std::string_view> as_text(Element v) {
  std::string_view s;
  if (v.get(s) != simdjson::SUCCESS) return std::nullopt;
  return s;
}

std::string content_of(Element fields) {
  simdjson::dom::object o;
  if (fields.get(o) != simdjson::SUCCESS) return {};
  for (std::string_view k : kContentKeys) {
    if (auto v = member(fields, k)) {
      auto s = as_text(*v);
      return s ? std::string(*s) : std::string();
    }
  }
  return {};
}

namespace {

bool skipped(std::string_view key, std::span<const std::string_view> skip) {
  return std::find(skip.begin(), skip.end(), key) != skip.end();
}

void append_double(std::string& out, double d) {
  // The records write metadata through nlohmann's writer; a float reads the same either way.
  out += json(d).dump();
}

void append_text(std::string& out, Element v) {
  switch (v.type()) {
    case simdjson::dom::element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      for (Element item : simdjson::dom::array(v)) {
        if (!first) out.push_back(',');
        first = false;
        append_text(out, item);
      }
      out.push_back(']');
      return;
    }
    case simdjson::dom::element_type::OBJECT: {
      // Keys in ascending order, the last of repeated keys kept: the form of a stored value.
      out += to_value(v).dump(-1, ' ', false, json::error_handler_t::replace);
      return;
    }
    case simdjson::dom::element_type::INT64: out += std::to_string(int64_t(v)); return;
    case simdjson::dom::element_type::UINT64: out += std::to_string(uint64_t(v)); return;
    case simdjson::dom::element_type::DOUBLE: append_double(out, double(v)); return;
    case simdjson::dom::element_type::STRING: append_json_string(out, std::string_view(v)); return;
    case simdjson::dom::element_type::BOOL: out += bool(v) ? "true" : "false"; return;
    case simdjson::dom::element_type::NULL_VALUE: out += "null"; return;
  }
}

}  // namespace

std::string compact_text(Element v) {
  std::string out;
  append_text(out, v);
  return out;
}

json to_value(Element v) {
  switch (v.type()) {
    case simdjson::dom::element_type::ARRAY: {
      json out = json::array();
      auto& a = out.get_ref<json::array_t&>();
      for (Element item : simdjson::dom::array(v)) a.push_back(to_value(item));
      return out;
    }
    case simdjson::dom::element_type::OBJECT: {
      json out = json::object();
      auto& o = out.get_ref<json::object_t&>();
      for (auto field : simdjson::dom::object(v)) o.insert_or_assign(std::string(field.key), to_value(field.value));
      return out;
    }
    case simdjson::dom::element_type::INT64: return json(int64_t(v));
    case simdjson::dom::element_type::UINT64: return json(uint64_t(v));
    case simdjson::dom::element_type::DOUBLE: return json(double(v));
    case simdjson::dom::element_type::STRING: return json(std::string(std::string_view(v)));
    case simdjson::dom::element_type::BOOL: return json(bool(v));
    case simdjson::dom::element_type::NULL_VALUE: break;
  }
  return json(nullptr);
}

json metadata_as_texts(Element fields, std::span<const std::string_view> skip) {
  json out = json::object();
  auto& o = out.get_ref<json::object_t&>();
  for (auto field : simdjson::dom::object(fields)) {
    if (skipped(field.key, skip)) continue;
    o.insert_or_assign(std::string(field.key), compact_text(field.value));
  }
  return out;
}

json metadata_of(Element payload, std::span<const std::string_view> skip) {
  return payload.is_object() ? metadata_as_texts(payload, skip) : json(nullptr);
}

json without_keys(Element fields, std::span<const std::string_view> skip) {
  json out = json::object();
  auto& o = out.get_ref<json::object_t&>();
  for (auto field : simdjson::dom::object(fields)) {
    if (skipped(field.key, skip)) continue;
    o.insert_or_assign(std::string(field.key), to_value(field.value));
  }
  return out;
}

std::optional<float> as_f32(Element v) {
  switch (v.type()) {
    case simdjson::dom::element_type::INT64: return static_cast<float>(int64_t(v));
    case simdjson::dom::element_type::UINT64: return static_cast<float>(uint64_t(v));
    case simdjson::dom::element_type::DOUBLE: {
      const double d = double(v);
      // Beyond the float range the nearest value is an infinity; the cast alone would be undefined.
      constexpr double kOverflow = 3.4028235677973366e38;
      if (std::isfinite(d) && std::fabs(d) >= kOverflow) {
        return d < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
      }
      return static_cast<float>(d);
    }
    default: return std::nullopt;
  }
}

float clamp_unit(float v) {
  if (v < 0.0f) return 0.0f;
  if (v > 1.0f) return 1.0f;
  return v;
}

std::string number_text(Element v) {
  switch (v.type()) {
    case simdjson::dom::element_type::INT64: return std::to_string(int64_t(v));
    case simdjson::dom::element_type::UINT64: return std::to_string(uint64_t(v));
    case simdjson::dom::element_type::DOUBLE: return config::format_shortest(double(v));
    default: return {};
  }
}

bool is_u64(Element v) {
  return v.type() == simdjson::dom::element_type::UINT64 ||
         (v.type() == simdjson::dom::element_type::INT64 && int64_t(v) >= 0);
}

std::string joined(std::span<const std::string> items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace quorvane::proxy::upstream
