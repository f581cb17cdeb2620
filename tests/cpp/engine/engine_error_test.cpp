/*
 * Checks that each EngineError factory renders through to_string as its kind prefix plus the given
 * message, except closed, which yields fixed text.
 */
#include "engine/engine_error.h"

#include <gtest/gtest.h>

namespace quorvane::engine {
namespace {

TEST(EngineError, DisplayTexts) {
  EXPECT_EQ(EngineError::config("bad").to_string(), "config: bad");
  EXPECT_EQ(EngineError::persist("x").to_string(), "persist: x");
  EXPECT_EQ(EngineError::query("status 503").to_string(), "query: status 503");
  EXPECT_EQ(EngineError::closed().to_string(), "engine is closed");
  EXPECT_EQ(EngineError::runtime("cannot start a blocking thread: x").to_string(), "runtime: cannot start a blocking thread: x");
  // The feature_disabled text is matched only by fragments, so the backticked name and the phrase
  // must appear while the surrounding wording may change.
  const auto f = EngineError::feature_disabled("persistence").to_string();
  EXPECT_NE(f.find("`persistence`"), std::string::npos);
  EXPECT_NE(f.find("not enabled in this build"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::engine
