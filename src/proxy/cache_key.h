#pragma once
// The identity of a cached response: the BLAKE3 digest of the normalised key text
// N = normalise("ctx:{context}:{query}") for a context name without a ':'. N alone cannot tell
// where a name holding ':' ends ("a:b" asking "c" and "a" asking "b:c" both give "ctx:a:b:c"), so
// the key of a name holding k > 0 ':' bytes ("tenant:42") is the digest of "ctx/{k}:" followed by
// N after its "ctx:". No N begins "ctx/", so the two kinds never meet; and normalisation neither
// makes nor removes a ':' byte (trimming and collapsing White_Space, lower-casing and reading
// broken UTF-8 as U+FFFD never yield one nor take one away), so the ':' that ends the context is
// N's (k+2)-th, that of "ctx:" counted. Two queries therefore share an entry exactly when their
// normalised key texts are equal and their context names hold as many ':' bytes: case and
// White_Space fold in the context and the text alike, and one context never reads another's
// entries. The key of a name without a ':' is the plain digest of N, as it always was.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::proxy {

namespace cache {
// Trims White_Space at both ends, applies full Unicode lower-casing, then collapses every run of
// White_Space into one space. Never fails; invalid UTF-8 reads as U+FFFD.
std::string normalize_query(std::string_view text);

// The two roads normalize_query chooses between; they give the same text for any ASCII input.
// The ASCII road writes into `out` (room for text.size() bytes) and gives the length written,
// or kNotAscii as soon as a byte has its top bit set (`out` then holds garbage).
inline constexpr std::size_t kNotAscii = static_cast<std::size_t>(-1);
std::size_t normalize_ascii(std::string_view text, char* out);
// The full Unicode road, right for any text.
std::string normalize_unicode(std::string_view text);
}  // namespace cache

struct CacheKey {
  std::array<std::uint8_t, 32> bytes{};

  // The key and the un-normalised key text the entry keeps as its label. The label is formatted
  // as it is, without escaping, so contexts "a:b" + query "c" and "a" + "b:c" share a label
  // ("ctx:a:b:c"), never a key.
  static std::pair<CacheKey, std::string> from_query(std::string_view context, std::string_view query);
  // The label alone.
  static std::string text_of(std::string_view context, std::string_view query);
  // The same key without its label: short texts are built and normalised on the stack.
  static CacheKey of_query(std::string_view context, std::string_view query);
  // The key of an already normalised key text (which begins "ctx:") whose context name held
  // `context_colons` ':' bytes.
  static CacheKey of_normalized(std::string_view normalized, std::size_t context_colons = 0);

  // 64 lower-case hexadecimal digits.
  std::string to_hex() const;
  std::uint64_t word(std::size_t i) const {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + 8 * i, 8);
    return w;
  }
  friend bool operator==(const CacheKey& a, const CacheKey& b) {
    return a.word(0) == b.word(0) && a.word(1) == b.word(1) && a.word(2) == b.word(2) && a.word(3) == b.word(3);
  }
};

// A digest is already uniform: its first word is a good hash.
struct CacheKeyHash {
  std::size_t operator()(const CacheKey& k) const noexcept { return static_cast<std::size_t>(k.word(0)); }
};

}  // namespace quorvane::proxy

template <>
struct std::hash<quorvane::proxy::CacheKey> : quorvane::proxy::CacheKeyHash {};
