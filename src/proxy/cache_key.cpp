#include "proxy/cache_key.h"

#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/blake3_hash.h"
#include "common/unicode.h"

namespace quorvane::proxy {
namespace {

struct AsciiTables {
  bool space[256];
  char lower[256];
  constexpr AsciiTables() : space(), lower() {
    for (int c = 0; c < 256; ++c) {
      space[c] = c == ' ' || (c >= 0x09 && c <= 0x0D);
      lower[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
  }
};
constexpr AsciiTables kAscii;

// Full lower-casing straight on UTF-8 (no detour through UTF-16): the root locale's mapping,
// multi-character results and the final-sigma context included. A UCaseMap is safe to share
// between threads for mapping.
std::string to_lower_utf8(std::string_view s) {
  static const UCaseMap* const kMap = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    return U_SUCCESS(status) ? m : nullptr;
  }();
  if (kMap == nullptr || s.size() > static_cast<std::size_t>(INT32_MAX / 3 - 16)) return unicode::to_lower(s);
  std::string out(s.size() + s.size() / 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(kMap, out.data(), static_cast<int32_t>(out.size()), s.data(),
                                           static_cast<int32_t>(s.size()), &status);
    if (U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    if (status != U_BUFFER_OVERFLOW_ERROR && status != U_STRING_NOT_TERMINATED_WARNING) break;
    out.assign(static_cast<std::size_t>(n) + 1, '\0');
  }
  return unicode::to_lower(s);
}

// Every White_Space code point above ASCII is one of these; the property lookup decides for them
// and the rest never pay for it.
bool may_be_white_space(UChar32 c) { return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x205F) || c == 0x3000; }

// Replaces each maximal run of White_Space code points with one space. The text is well-formed
// UTF-8 (it comes from the lower-casing), so ASCII bytes other than spaces are copied in runs and
// only the other code points are decoded.
std::string collapse(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto len = static_cast<std::int32_t>(s.size());
  bool in_space = false;
  for (std::int32_t i = 0; i < len;) {
    std::int32_t plain = i;
    while (plain < len && p[plain] < 0x80 && !kAscii.space[p[plain]]) ++plain;
    if (plain > i) {
      out.append(s.data() + i, static_cast<std::size_t>(plain - i));
      in_space = false;
      i = plain;
      continue;
    }
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    const bool space =
        c >= 0 && (c < 0x80 || (may_be_white_space(c) && unicode::is_white_space(static_cast<char32_t>(c))));
    if (space) {
      if (!in_space) out.push_back(' ');
      in_space = true;
    } else {
      in_space = false;
      out.append(s.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

// The scalar form of the ASCII road, from `i` on: `o` is the write cursor, `prev_space` whether
// the byte before `i` was a space. No data-dependent branch: a space is always written, and the
// cursor only advances past it when it starts a run.
std::size_t normalize_ascii_tail(const unsigned char* p, std::size_t i, std::size_t e, char* out, char* o,
                                 bool prev_space) {
  unsigned char high = 0;
  for (; i < e; ++i) {
    const unsigned char c = p[i];
    high |= c;
    const bool sp = kAscii.space[c];
    *o = sp ? ' ' : kAscii.lower[c];
    o += !(sp && prev_space);
    prev_space = sp;
  }
  return (high & 0x80) ? cache::kNotAscii : static_cast<std::size_t>(o - out);
}

// Builds "ctx:{context}:{query}" into `buf`, which has room for it.
std::size_t key_text_into(char* buf, std::string_view context, std::string_view query) {
  std::memcpy(buf, "ctx:", 4);
  std::memcpy(buf + 4, context.data(), context.size());
  buf[4 + context.size()] = ':';
  std::memcpy(buf + 5 + context.size(), query.data(), query.size());
  return 5 + context.size() + query.size();
}

constexpr std::size_t kStackText = 512;

}  // namespace

std::size_t cache::normalize_ascii(std::string_view s, char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t b = 0, e = s.size();
  // The trimmed ends hold ASCII spaces only: a byte >= 0x80 stops the trim and is seen below.
  while (b < e && kAscii.space[p[b]]) ++b;
  while (e > b && kAscii.space[p[e - 1]]) --e;
  char* o = out;
  bool prev_space = false;
  std::size_t i = b;
#if defined(__SSE2__)
  // Sixteen bytes at a time. Once no byte has its top bit set, signed comparisons order them as
  // unsigned ones. A block whose spaces all stand alone is stored whole (the cursor never runs
  // ahead of the input, so the 16-byte store stays inside the room for s.size() bytes); a block
  // with a run of spaces drops the run's later spaces one byte at a time.
  const __m128i space = _mm_set1_epi8(' ');
  for (; i + 16 <= e; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(v) != 0) return kNotAscii;
    const __m128i is_space =
        _mm_or_si128(_mm_cmpeq_epi8(v, space),
                     _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x08)), _mm_cmplt_epi8(v, _mm_set1_epi8(0x0E))));
    const __m128i is_upper =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
    const __m128i lowered = _mm_add_epi8(v, _mm_and_si128(is_upper, _mm_set1_epi8(0x20)));
    const __m128i written = _mm_or_si128(_mm_andnot_si128(is_space, lowered), _mm_and_si128(is_space, space));
    const auto spaces = static_cast<unsigned>(_mm_movemask_epi8(is_space));
    const unsigned repeated = spaces & ((spaces << 1) | (prev_space ? 1u : 0u));
    if (repeated == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), written);
      o += 16;
    } else {
      alignas(16) char block[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(block), written);
      for (unsigned k = 0; k < 16; ++k) {
        *o = block[k];
        o += ((repeated >> k) & 1u) ^ 1u;
      }
    }
    prev_space = (spaces >> 15) != 0;
  }
#endif
  return normalize_ascii_tail(p, i, e, out, o, prev_space);
}

std::string cache::normalize_unicode(std::string_view text) {
  const std::string_view trimmed = unicode::trim(text);
  // Well-formed text reads as itself; only a broken one needs the replacing copy.
  if (unicode::is_valid_utf8(trimmed)) return collapse(to_lower_utf8(trimmed));
  return collapse(to_lower_utf8(unicode::to_utf8_lossy(trimmed)));
}

std::string cache::normalize_query(std::string_view text) {
  std::string out(text.size(), '\0');
  const std::size_t n = normalize_ascii(text, out.data());
  if (n == kNotAscii) return normalize_unicode(text);
  out.resize(n);
  return out;
}

namespace {

// The key of a context name holding `colons` > 0 ':' bytes: the digest of "ctx/{colons}:" and the
// normalised key text after its "ctx:". The count is written in decimal without leading zeros and
// ends at the first ':', so it reads back as itself. Kept out of line, so that the common key
// never carries this road's hasher on its stack.
[[gnu::noinline]] Digest32 digest_with_colons(std::string_view normalized, std::size_t colons) {
  char head[4 + 20 + 1] = {'c', 't', 'x', '/'};
  char* const end = std::to_chars(head + 4, head + sizeof head - 1, colons).ptr;
  *end = ':';
  Blake3Hasher hasher;
  hasher.update(std::string_view(head, static_cast<std::size_t>(end + 1 - head)));
  hasher.update(normalized.substr(std::min<std::size_t>(4, normalized.size())));
  return hasher.finalize();
}

}  // namespace

CacheKey CacheKey::of_normalized(std::string_view normalized, std::size_t context_colons) {
  CacheKey k;
  k.bytes = context_colons == 0 ? blake3_digest(normalized) : digest_with_colons(normalized, context_colons);
  return k;
}

namespace {

// The ':' bytes of a context name; a name without any, the common case, costs one memchr.
std::size_t colons_in(std::string_view context) {
  const char* p = context.data();
  const char* const end = p + context.size();
  std::size_t n = 0;
  while (p != end) {
    const void* colon = std::memchr(p, ':', static_cast<std::size_t>(end - p));
    if (colon == nullptr) break;
    ++n;
    p = static_cast<const char*>(colon) + 1;
  }
  return n;
}

// The key of a built key text whose context holds `colons` ':' bytes: a short ASCII text, the
// common case, is normalised on the stack.
CacheKey key_of_text(std::string_view text, std::size_t colons) {
  if (text.size() <= kStackText) {
    char normalized[kStackText];
    const std::size_t n = cache::normalize_ascii(text, normalized);
    if (n != cache::kNotAscii) return CacheKey::of_normalized(std::string_view(normalized, n), colons);
    return CacheKey::of_normalized(cache::normalize_unicode(text), colons);
  }
  return CacheKey::of_normalized(cache::normalize_query(text), colons);
}

}  // namespace

CacheKey CacheKey::of_query(std::string_view context, std::string_view query) {
  // A short text is also built on the stack: no allocation at all.
  if (5 + context.size() + query.size() <= kStackText) {
    char text[kStackText];
    return key_of_text(std::string_view(text, key_text_into(text, context, query)), colons_in(context));
  }
  std::string text(5 + context.size() + query.size(), '\0');
  key_text_into(text.data(), context, query);
  return key_of_text(text, colons_in(context));
}

std::pair<CacheKey, std::string> CacheKey::from_query(std::string_view context, std::string_view query) {
  std::string text = text_of(context, query);
  CacheKey key = key_of_text(text, colons_in(context));
  return {key, std::move(text)};
}

std::string CacheKey::text_of(std::string_view context, std::string_view query) {
  std::string text(5 + context.size() + query.size(), '\0');
  key_text_into(text.data(), context, query);
  return text;
}

std::string CacheKey::to_hex() const { return hex_lower(bytes.data(), bytes.size()); }

}  // namespace quorvane::proxy
