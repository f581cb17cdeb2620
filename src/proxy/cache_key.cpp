#include "proxy/cache_key.h"

#include <unicode/utf8.h>

#include "common/blake3_hash.h"
#include "common/unicode.h"

namespace quorvane::proxy {
namespace {

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Lower-case, trimmed ASCII in one pass: no White_Space outside the ASCII set can occur.
std::string normalize_ascii(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_ascii_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_ascii_space(static_cast<unsigned char>(s[e - 1]))) --e;
  std::string out;
  out.resize(e - b);
  char* o = out.data();
  bool in_space = false;
  for (std::size_t i = b; i < e; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (is_ascii_space(c)) {
      if (!in_space) *o++ = ' ';
      in_space = true;
      continue;
    }
    in_space = false;
    *o++ = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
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
  if (unicode::is_ascii(text)) return normalize_ascii(text);
  return collapse(unicode::to_lower(unicode::trim(text)));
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
  CacheKey key = of_normalized(cache::normalize_query(text));
  return {key, std::move(text)};
}

std::string CacheKey::to_hex() const { return hex_lower(bytes.data(), bytes.size()); }

}  // namespace quorvane::proxy
