#include "config/redact.h"

namespace quorvane::config {

std::string redact_url(std::string_view url) {
  std::size_t begin = 0;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) begin = scheme + 3;
  auto end = url.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = url.size();
  // The last "@" is used, so a password that itself contains "@" is masked whole.
  const auto at = url.substr(begin, end - begin).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, begin));
  out += "***";
  out += url.substr(begin + at);
  return out;
}

}  // namespace quorvane::config
