/*
 * UTF-8 text helpers built on ICU. Whitespace testing and trimming walk code points with ICU's
 * UTF-8 macros. Lower-casing takes an ASCII fast path and hands other text to ICU's root-locale
 * case mapping. The lossy converter replaces malformed sequences, while is_valid_utf8 rejects the
 * same kinds of bytes with its own hand-written decoder. is_ascii is the cheap pre-check that lets
 * lower-casing and lossy conversion skip decoding.
 */
#include "common/unicode.h"

#include <utility>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quorvane::unicode {

bool is_white_space(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string to_lower(std::string_view utf8) {
  if (is_ascii(utf8)) {
    std::string out(utf8);
    // ASCII-only text: 'A'..'Z' shift by 32 to 'a'..'z', and every other byte is left alone.
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string_view trim(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // A malformed sequence (c < 0) stops trimming, so invalid bytes are never stripped as
    // whitespace.
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    begin = i;
  }
  int32_t end = len;
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    // U8_PREV moves i back to the start of the previous code point, so end always lands on a code
    // point boundary.
    U8_PREV(p, 0, i, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    end = i;
  }
  return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string to_utf8_lossy(std::string_view bytes) {
  if (is_ascii(bytes)) return std::string(bytes);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t len = static_cast<int32_t>(bytes.size());
  std::string out;
  out.reserve(bytes.size());
  for (int32_t i = 0; i < len;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + start, static_cast<size_t>(i - start));
    }
  }
  return out;
}

Body to_utf8_lossy(Body&& bytes) {
  // Valid input is moved through as is; otherwise its view is re-encoded lossily into a new Body.
  if (is_valid_utf8(bytes)) return std::move(bytes);
  return Body(to_utf8_lossy(bytes.view()));
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const std::uint8_t b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    int extra;
    std::uint32_t cp;
    if (b >= 0xC2 && b <= 0xDF) extra = 1, cp = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF) extra = 2, cp = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4) extra = 3, cp = b & 0x07;
    else return false;
    // The lead byte and its `extra` continuation bytes must all fit before end; e.g. a 0xE2 lead
    // with only one byte after it fails.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Rejects overlong 3- and 4-byte forms, UTF-16 surrogates and values above U+10FFFF. Overlong
    // 2-byte forms were already excluded because leads 0xC0 and 0xC1 fail the lead-byte range.
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    p += extra + 1;
  }
  return true;
}

}  // namespace quorvane::unicode
