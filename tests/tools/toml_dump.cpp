// Parses one TOML file (or standard input) and prints it as toml-test tagged JSON, so the reader can be
// compared with other TOML implementations. A document that fails to parse prints "error" and the
// rendered error, and exits with status 1.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "config/toml.h"

namespace toml = quorvane::config::toml;
using nlohmann::json;

namespace {

// Classifies a datetime by its shape: a '-' at index 4 marks a date part and any ':' marks a time
// part, so "07:32:00" gives time-local and "1979-05-27" gives date-local.
std::string datetime_type(const std::string& text) {
  bool has_date = text.size() >= 5 && text[4] == '-';
  bool has_time = text.find(':') != std::string::npos;
  if (!has_date) return "time-local";
  if (!has_time) return "date-local";
  // Skips the ten date characters so a date's own hyphens are not read as an offset;
  // "1979-05-27T07:32:00-08:00" leaves "T07:32:00-08:00", whose '-' makes it a datetime.
  std::string tail = text.substr(10);
  bool offset = tail.find_first_of("Zz+") != std::string::npos || tail.find('-') != std::string::npos;
  return offset ? "datetime" : "datetime-local";
}

std::string float_text(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[64];
  // Seventeen significant digits let a double round-trip, so 0.1 prints as 0.10000000000000001.
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

json tagged(const toml::Value& v) {
  switch (v.kind) {
    case toml::Kind::String:
      return {{"type", "string"}, {"value", v.text}};
    case toml::Kind::Integer:
      // Leaf values are emitted as strings with a type tag, so integers go through their decimal
      // text.
      return {{"type", "integer"}, {"value", toml::to_decimal(v.integer)}};
    case toml::Kind::Float:
      return {{"type", "float"}, {"value", float_text(v.number)}};
    case toml::Kind::Boolean:
      return {{"type", "bool"}, {"value", v.boolean ? "true" : "false"}};
    case toml::Kind::DateTime:
      return {{"type", datetime_type(v.text)}, {"value", v.text}};
    case toml::Kind::Array: {
      json out = json::array();
      for (const auto& e : v.array) out.push_back(tagged(e));
      return out;
    }
    // Tables leave the switch and are built by the loop below, one tagged entry per key.
    case toml::Kind::Table:
      break;
  }
  json out = json::object();
  for (const auto& [k, e] : v.table) out[k] = tagged(e);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string text;
  if (argc > 1) {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      std::cerr << "cannot open " << argv[1] << "\n";
      return 2;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  auto parsed = toml::parse(text);
  if (!parsed) {
    std::cout << "error\n" << toml::render_error(text, parsed.error().span, parsed.error().message);
    return 1;
  }
  // Prints compact one-line JSON; invalid UTF-8 in strings is replaced instead of throwing.
  std::cout << tagged(*parsed).dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  return 0;
}
