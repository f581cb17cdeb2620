#include "config/secret_mask.h"

#include <array>
#include <vector>

namespace quorvane::config {
namespace {

constexpr std::array<std::string_view, 2> kSecretKeys = {"api_key", "shared_secret"};

bool is_secret_key(std::string_view key) {
  for (auto k : kSecretKeys)
    if (k == key) return true;
  return false;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// One '*' per code point, so character columns are kept.
std::string stars_for(std::string_view s) {
  std::string out;
  for (unsigned char c : s)
    if (!is_continuation(c)) out.push_back('*');
  return out;
}

void replace_all(std::string& text, std::string_view needle, std::string_view with) {
  if (needle.empty()) return;
  for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + with.size()))
    text.replace(pos, needle.size(), with);
}

// Replaces each occurrence of `inner` (surrounded by `before` and `after`) with stars.
void mask_between(std::string& text, std::string_view before, std::string_view inner, std::string_view after) {
  if (inner.empty()) return;
  const std::string needle = std::string(before) + std::string(inner) + std::string(after);
  const std::string with = std::string(before) + stars_for(inner) + std::string(after);
  replace_all(text, needle, with);
}

// Masks a quoted excerpt line ("N | <source>") whose source is exactly `source`. An inner line of
// a multi-line literal has no quotes to anchor it, and replacing it wherever it occurs would
// garble the message itself (a secret line "e" would star every e of the text).
void mask_excerpt_line(std::string& text, std::string_view source) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::size_t i = start;
    while (i < end && text[i] >= '0' && text[i] <= '9') ++i;
    if (i > start && text.compare(i, 3, " | ") == 0 && std::string_view(text).substr(i + 3, end - i - 3) == source) {
      const std::string stars = stars_for(source);
      text.replace(i + 3, end - i - 3, stars);
      end = i + 3 + stars.size();
    }
    start = end + 1;
  }
}

// Masks a string literal as written: each line of it without its quote characters, keeping
// the quotes so the excerpt still reads as TOML.
void mask_literal(std::string& text, std::string_view literal) {
  std::size_t start = 0;
  while (start <= literal.size()) {
    std::size_t end = literal.find('\n', start);
    if (end == std::string_view::npos) end = literal.size();
    std::string_view line = literal.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t b = 0, e = line.size();
    while (b < e && (line[b] == '"' || line[b] == '\'')) ++b;
    while (e > b && (line[e - 1] == '"' || line[e - 1] == '\'')) --e;
    const std::string_view inner = line.substr(b, e - b);
    if (inner.empty()) {
      // nothing of the secret on this line
    } else if (b == 0 && e == line.size()) {
      mask_excerpt_line(text, line);
    } else {
      mask_between(text, line.substr(0, b), inner, line.substr(e));
    }
    start = end + 1;
  }
}

// The user-info of a URL-looking text, if any.
std::string_view userinfo_of(std::string_view s) {
  const auto scheme = s.find("://");
  if (scheme == std::string_view::npos) return {};
  const std::size_t begin = scheme + 3;
  std::size_t end = s.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = s.size();
  const auto at = s.substr(begin, end - begin).rfind('@');
  if (at == std::string_view::npos) return {};
  return s.substr(begin, at);
}

void walk(std::string& text, std::string_view document, const toml::Value& v, bool secret) {
  switch (v.kind) {
    case toml::Kind::String: {
      const bool in_doc = v.span.end <= document.size() && v.span.begin < v.span.end;
      const std::string_view literal = in_doc ? document.substr(v.span.begin, v.span.end - v.span.begin) : "";
      if (secret) {
        mask_literal(text, literal);
      } else if (auto info = userinfo_of(literal); !info.empty()) {
        mask_between(text, "://", info, "@");
      }
      return;
    }
    case toml::Kind::Array:
      for (const auto& e : v.array) walk(text, document, e, secret);
      return;
    case toml::Kind::Table:
      for (const auto& [k, e] : v.table) walk(text, document, e, secret || is_secret_key(k));
      return;
    default:
      return;
  }
}

void mask_line(std::string& line) {
  for (auto key : kSecretKeys) {
    for (std::size_t pos = line.find(key); pos != std::string::npos; pos = line.find(key, pos + key.size())) {
      std::size_t i = pos + key.size();
      if (i < line.size() && (line[i] == '"' || line[i] == '\'')) ++i;  // quoted key
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i >= line.size() || line[i] != '=') continue;
      ++i;
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i >= line.size() || (line[i] != '"' && line[i] != '\'')) continue;
      const char quote = line[i];
      while (i < line.size() && line[i] == quote) ++i;
      std::size_t end = i;
      while (end < line.size() && !(line[end] == quote && line[end - 1] != '\\')) ++end;
      line.replace(i, end - i, stars_for(std::string_view(line).substr(i, end - i)));
    }
  }
  for (std::size_t pos = line.find("://"); pos != std::string::npos; pos = line.find("://", pos + 3)) {
    // The authority ends at a path, query, fragment, quote or blank.
    const std::size_t begin = pos + 3;
    std::size_t end = line.find_first_of("/?#\"' \t", begin);
    if (end == std::string::npos) end = line.size();
    const std::size_t at = line.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < begin) continue;
    line.replace(begin, at - begin, stars_for(std::string_view(line).substr(begin, at - begin)));
  }
}

}  // namespace

std::string mask_configured_secrets(std::string text, std::string_view document, const toml::Value& root) {
  walk(text, document, root, false);
  return mask_credential_lines(std::move(text));
}

std::string mask_credential_lines(std::string text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string line = text.substr(start, end - start);
    mask_line(line);
    out += line;
    if (!last) out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace quorvane::config
