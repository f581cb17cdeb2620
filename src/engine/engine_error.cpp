/*
 * Builds the readable message for each error kind; a feature error names its feature twice, e.g.
 * "persistence" in the sentence and in the extra's brackets.
 */
#include "engine/engine_error.h"

namespace quorvane::engine {

std::string EngineError::to_string() const {
  switch (kind_) {
    case Kind::Config: return "config: " + text_;
    case Kind::Persist: return "persist: " + text_;
    case Kind::FeatureDisabled:
      return "feature `" + text_ + "` is not enabled in this build; install the matching optional extra (quorvane[" +
             text_ + "]) to use it";
    case Kind::Query: return "query: " + text_;
    case Kind::Closed: return "engine is closed";
    case Kind::Runtime: return "runtime: " + text_;
  }
  // Reached only when kind_ holds a value outside the six named kinds, which then reads as Closed.
  return "engine is closed";
}

}  // namespace quorvane::engine
