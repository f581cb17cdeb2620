#include "sdk/client/endpoint.h"

#include <cctype>

namespace quorvane::sdk {
namespace {

// Every failure returns this same text, so a caller cannot tell which check failed.
constexpr const char* kInvalid = "invalid URI";

// Bytes a URI may carry at all: visible ASCII without the characters RFC 3986 excludes.
bool uri_byte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}': return false;
    default: return true;
  }
}

bool reg_name_byte(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' || c == '!' || c == '$' ||
         c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<Endpoint, std::string> parse_endpoint(std::string_view url) {
  if (url.empty()) return err(std::string(kInvalid));
  for (unsigned char c : url) {
    if (!uri_byte(c)) return err(std::string(kInvalid));
  }
  Endpoint ep;
  std::string_view rest = url;
  if (const auto sep = url.find("://"); sep != std::string_view::npos) {
    const std::string scheme = lower(url.substr(0, sep));
    if (scheme == "https") ep.tls = true;
    else if (scheme != "http") return err(std::string(kInvalid));
    rest = url.substr(sep + 3);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // rfind keeps only what follows the last '@', so "u@x@host:1" leaves "host:1".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    // close == 1 means the brackets are empty, as in "[]".
    if (close == std::string_view::npos || close == 1) return err(std::string(kInvalid));
    for (char c : authority.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return err(std::string(kInvalid));
    }
    ep.host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return err(std::string(kInvalid));
      port_text = after.substr(1);
      if (port_text.empty()) return err(std::string(kInvalid));
    }
  } else {
    const auto colon = authority.find(':');
    ep.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return err(std::string(kInvalid));
    }
    if (ep.host.empty()) return err(std::string(kInvalid));
    for (unsigned char c : ep.host) {
      if (!reg_name_byte(c)) return err(std::string(kInvalid));
    }
  }
  unsigned long port = ep.tls ? 443 : 80;
  if (!port_text.empty()) {
    port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return err(std::string(kInvalid));
      port = port * 10 + static_cast<unsigned long>(c - '0');
      if (port > 65535) return err(std::string(kInvalid));
    }
  }
  ep.port = static_cast<std::uint16_t>(port);
  ep.target = "dns:///" + ep.host + ":" + std::to_string(ep.port);
  return ep;
}

}  // namespace quorvane::sdk
