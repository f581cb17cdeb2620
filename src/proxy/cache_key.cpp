#include "proxy/cache_key.h"

#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include "common/blake3_hash.h"
#include "common/unicode.h"

namespace quorvane::proxy {
namespace {

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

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

constexpr std::size_t kNotAscii = static_cast<std::size_t>(-1);

// Lower-case, trimmed, collapsed ASCII written to `out` (room for s.size() bytes); gives the
// length, or kNotAscii when a byte has its top bit set (then `out` holds garbage). No
// White_Space outside the ASCII set can occur in such a text. The loop has no data-dependent
// branch: a space is always written, and the cursor only advances past it when it starts a run.
std::size_t normalize_ascii(std::string_view s, char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t b = 0, e = s.size();
  while (b < e && kAscii.space[p[b]]) ++b;
  while (e > b && kAscii.space[p[e - 1]]) --e;
  char* o = out;
  bool prev_space = false;
  unsigned char high = 0;
  for (std::size_t i = b; i < e; ++i) {
    const unsigned char c = p[i];
    high |= c;
    const bool sp = kAscii.space[c];
    *o = sp ? ' ' : kAscii.lower[c];
    o += !(sp && prev_space);
    prev_space = sp;
  }
  // The trimmed ends hold ASCII spaces only: a byte >= 0x80 would have stopped the trim.
  return (high & 0x80) ? kNotAscii : static_cast<std::size_t>(o - out);
}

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

// Replaces each maximal run of White_Space code points with one space.
std::string collapse(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto len = static_cast<std::int32_t>(s.size());
  bool in_space = false;
  for (std::int32_t i = 0; i < len;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    const bool space = c >= 0 && (c < 0x80 ? is_ascii_space(static_cast<unsigned char>(c))
                                           : unicode::is_white_space(static_cast<char32_t>(c)));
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

}  // namespace

std::string cache::normalize_query(std::string_view text) {
  std::string out(text.size(), '\0');
  const std::size_t n = normalize_ascii(text, out.data());
  if (n == kNotAscii) return collapse(to_lower_utf8(unicode::to_utf8_lossy(unicode::trim(text))));
  out.resize(n);
  return out;
}

CacheKey CacheKey::of_normalized(std::string_view normalized) {
  CacheKey k;
  k.bytes = blake3_digest(normalized);
  return k;
}

std::pair<CacheKey, std::string> CacheKey::from_query(std::string_view context, std::string_view query) {
  std::string text;
  text.reserve(5 + context.size() + query.size());
  text += "ctx:";
  text += context;
  text += ':';
  text += query;
  // Short ASCII texts, the common case, are normalised on the stack and never allocate a copy.
  char buf[512];
  if (text.size() <= sizeof buf) {
    const std::size_t n = normalize_ascii(text, buf);
    if (n != kNotAscii) return {of_normalized(std::string_view(buf, n)), std::move(text)};
  }
  CacheKey key = of_normalized(cache::normalize_query(text));
  return {key, std::move(text)};
}

std::string CacheKey::to_hex() const { return hex_lower(bytes.data(), bytes.size()); }

}  // namespace quorvane::proxy
