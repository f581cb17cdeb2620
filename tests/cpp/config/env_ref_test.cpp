#include "config/env_ref.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorvane::config {
namespace {

TEST(EnvRef, ResolvesWholeReferencesOnly) {
  ::setenv("QV_ENVREF_KEY", " k ", 1);
  ::setenv("QV_ENVREF_EMPTY", "", 1);
  ::setenv("QV_ENVREF_NESTED", "${QV_ENVREF_KEY}", 1);
  ::setenv("QV_ENVREF_BAD", "a\xff", 1);
  ::unsetenv("QV_ENVREF_UNSET");
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"${QV_ENVREF_KEY}", " k "},
      {"${QV_ENVREF_UNSET}", std::nullopt},
      {"${QV_ENVREF_EMPTY}", std::nullopt},
      {"${QV_ENVREF_NESTED}", "${QV_ENVREF_KEY}"},
      {"${QV_ENVREF_BAD}", std::nullopt},
      {"${}", std::nullopt},
      {"", ""},
      {"${", "${"},
      {"$QV_ENVREF_KEY", "$QV_ENVREF_KEY"},
      {"{QV_ENVREF_KEY}", "{QV_ENVREF_KEY}"},
      {"x-${QV_ENVREF_KEY}", "x-${QV_ENVREF_KEY}"},
      {"${QV_ENVREF_KEY} ", "${QV_ENVREF_KEY} "},
      {"${QV_ENVREF_KEY}${QV_ENVREF_KEY}", std::nullopt},
      // Names that no variable can have are never looked up: "A=B" would otherwise match
      // a variable A whose value starts with "B=" on some C libraries.
      {"${QV_ENVREF_KEY= k }", std::nullopt},
      {std::string("${QV_ENVREF_KEY\0x}", 18), std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(resolve_env_ref(text), want) << text;
}

}  // namespace
}  // namespace quorvane::config
