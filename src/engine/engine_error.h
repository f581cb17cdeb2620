#pragma once
// EngineError: the error at the border of the in-process engine (start-up and queries).
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::engine {

class EngineError {
 public:
  enum class Kind : std::uint8_t { Config = 0, Persist = 1, FeatureDisabled = 2, Query = 3, Closed = 4, Runtime = 5 };

  static EngineError config(std::string_view text) { return {Kind::Config, text}; }
  static EngineError persist(std::string_view text) { return {Kind::Persist, text}; }
  // `feature` names what is missing, e.g. "persistence".
  static EngineError feature_disabled(std::string_view feature) { return {Kind::FeatureDisabled, feature}; }
  static EngineError query(std::string_view text) { return {Kind::Query, text}; }
  static EngineError closed() { return {Kind::Closed, {}}; }
  // The engine's runtime could not start (the threads it needs, say).
  static EngineError runtime(std::string_view text) { return {Kind::Runtime, text}; }

  EngineError() = default;

  Kind kind() const { return kind_; }
  // The payload: the message, or the feature name.
  const std::string& text() const { return text_; }
  // "config: {}", "persist: {}", the feature sentence, "query: {}", "engine is closed",
  // "runtime: {}".
  std::string to_string() const;

  friend bool operator==(const EngineError&, const EngineError&) = default;

 private:
  EngineError(Kind k, std::string_view text) : kind_(k), text_(text) {}

  Kind kind_ = Kind::Closed;
  std::string text_;
};

}  // namespace quorvane::engine
