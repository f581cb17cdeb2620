#include "proxy/lone_surrogates.h"

#include <cstring>

namespace quorvane::proxy {
namespace {

// The code unit of the escape `\uXXXX` at `at`, or -1 when there is none there.
long unit_at(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const char c = text[k];
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::optional<std::string> mend_lone_surrogates(std::string_view text) {
  std::optional<std::string> out;  // copied at the first mend
  const std::size_t n = text.size();
  bool in_string = false;
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (!in_string || c != '\\') {
      if (c == '"') in_string = !in_string;
      ++i;
      continue;
    }
    const long unit = unit_at(text, i);
    if (unit < 0) {  // another escape (or a broken one, which the parser will name)
      i += 2;
      continue;
    }
    if (is_high(unit) && is_low(unit_at(text, i + 6))) {
      i += 12;
      continue;
    }
    if (is_high(unit) || is_low(unit)) {
      if (!out) out.emplace(text);
      std::memcpy(out->data() + i, "\\ufffd", 6);
    }
    i += 6;
  }
  return out;
}

}  // namespace quorvane::proxy
