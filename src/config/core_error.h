#pragma once
// The error of configuration loading: a file that cannot be read, parsed or accepted.
#include <string>

namespace quorvane::config {

struct CoreError {
  enum class Kind { Io, TomlParse, ConfigValidation };
  Kind kind;
  // Io: the system's description; TomlParse: the reader's rendered description;
  // ConfigValidation: the failing check's message.
  std::string detail;

  static CoreError io(std::string d) { return {Kind::Io, std::move(d)}; }
  static CoreError toml_parse(std::string d) { return {Kind::TomlParse, std::move(d)}; }
  static CoreError validation(std::string d) { return {Kind::ConfigValidation, std::move(d)}; }

  std::string text() const;
};

}  // namespace quorvane::config
