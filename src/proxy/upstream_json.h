#pragma once
// What the search-backend adapters share on the JSON side: a strict, depth-bounded reader for
// their answers, a writer for their request bodies, and the hit pieces every backend fills
// the same way (content from the first of "content"/"text"/"body", metadata as JSON text,
// scores and ids from JSON numbers).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "common/result.h"
#include "proxy/json_out.h"
#include "proxy/lone_surrogates.h"
#include "proxy/records_json.h"

namespace quorvane::proxy::upstream {

using json = nlohmann::json;
// A value inside a parsed answer; valid only while the reader's callback runs.
using Element = simdjson::dom::element;

namespace detail {
// `text` with every integer beyond 64 bits written as a fraction ("1" followed by 30 zeros gains
// ".0"), or nothing when it has none. The parser refuses such integers where other JSON readers
// take them as the nearest double; the retry with this text reads them that way too.
std::optional<std::string> widen_big_integers(std::string_view text);

// Whether a container in `text`, which the parser read, is nested 128 levels deep or more.
bool too_deep(std::string_view text);

// The parser for one answer: the thread's own for ordinary answers (kept warm), a fresh one for
// large answers so that their memory goes back as soon as they are converted.
class ParserLease {
 public:
  explicit ParserLease(std::size_t size);
  // `text` parsed into `root`, with the outcome of a parser bounded at 128 levels: the parser's
  // bound alone still lets an empty container 128 levels deep through, which settled() tells.
  simdjson::error_code parse(std::string_view text, Element& root);
  // Whether the last parse that succeeded also kept the whole 127/128 rule.
  bool settled() { return get().max_depth() < kBound; }

  static constexpr std::size_t kBound = 128;

 private:
  simdjson::dom::parser& get() { return own_ ? *own_ : *shared_; }

  std::unique_ptr<simdjson::dom::parser> own_;
  simdjson::dom::parser* shared_ = nullptr;
};
}  // namespace detail

// Hands `use` the root of `text` when it is one JSON value with nothing but whitespace around
// it, valid UTF-8 throughout and containers nested fewer than 128 levels deep (the parser keeps
// an explicit stack, so a hostile answer cannot exhaust ours). A lone surrogate escape reads as
// U+FFFD. `use` must not suspend: the elements live in a parser that the thread reuses.
template <class R, class Use>
Result<R, JsonError> with_json(std::string_view text, Use&& use) {
  detail::ParserLease lease(text.size());
  Element root;
  auto e = lease.parse(text, root);
  std::optional<std::string> mended;
  if (e != simdjson::SUCCESS) {  // the errors' names differ between simdjson versions
    mended = mend_lone_surrogates(text);
    if (auto widened = detail::widen_big_integers(mended ? std::string_view(*mended) : text)) {
      mended = std::move(widened);
    }
    if (mended) e = lease.parse(*mended, root);
  }
  if (e == simdjson::SUCCESS && !lease.settled() && detail::too_deep(mended ? std::string_view(*mended) : text)) {
    e = simdjson::DEPTH_ERROR;
  }
  if (e != simdjson::SUCCESS) return err(JsonError{simdjson::error_message(e)});
  // The converters check each value's type before reading it; a slip still ends as a refusal.
  try {
    return use(root);
  } catch (const simdjson::simdjson_error& e) {
    return err(JsonError{e.what()});
  }
}

// The member `key` of `object`, or nothing when `object` is not an object or lacks it.
std::optional<Element> member(Element object, std::string_view key);

inline bool is_null(const std::optional<Element>& v) { return v && v->is_null(); }
// Present and not null.
inline bool given(const std::optional<Element>& v) { return v && !v->is_null(); }

// A JSON string's text.
std::optional<std::string_view> as_text(Element v);
// The text of the string member `key`; nothing when it is missing or not a string.
std::optional<std::string> text_member(Element object, std::string_view key);

// The content of a hit: the first of "content", "text", "body" that `fields` holds decides;
// its value when that is a string, else empty. Empty when `fields` is not an object or has
// none of the three.
std::string content_of(Element fields);

// The keys every backend keeps out of a hit's metadata because content came from them.
inline constexpr std::array<std::string_view, 3> kContentKeys{"content", "text", "body"};

// Metadata whose values are the compact JSON text of each kept member ("en" keeps its quotes,
// 3 becomes "3"). `fields` must be an object.
json metadata_as_texts(Element fields, std::span<const std::string_view> skip);

// The metadata of a payload the vector backends send beside a hit: an object as
// metadata_as_texts gives it, any other value as JSON null, present though it carries nothing.
json metadata_of(Element payload, std::span<const std::string_view> skip);

// `fields` (an object) as a JSON value without the members named in `skip`.
json without_keys(Element fields, std::span<const std::string_view> skip);

// Any value as an owned JSON value.
json to_value(Element v);

// Compact JSON text of a value, written as the records write their metadata.
std::string compact_text(Element v);

// A JSON number as a 32-bit float (beyond its range: an infinity); nothing for anything else.
std::optional<float> as_f32(Element v);

// `v` lowered to 1 when above, raised to 0 when below; NaN stays.
float clamp_unit(float v);

// A JSON number as text: integers as their digits, other numbers in the shortest decimal form
// that reads back to the same double, never with an exponent (2.0 gives "2").
std::string number_text(Element v);

// A whole non-negative JSON integer.
bool is_u64(Element v);

// The entries of a list joined with ", " (how descriptions show field lists).
std::string joined(std::span<const std::string> items);

}  // namespace quorvane::proxy::upstream
