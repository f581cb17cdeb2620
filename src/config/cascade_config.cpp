/*
 * Reads the cascade settings, including fusion_method. fusion_method accepts a bare word, or a
 * one-key table whose key is the word and whose value is an empty table or array.
 * deserialize_fusion_method does the shape checks and resolves the word through from_word.
 * from_word turns fusion_method_from_name's string error into a reading error located at the given
 * value. FusionMethodReader wraps deserialize_fusion_method so RecordDecl can take it as a reader.
 */
#include "config/cascade_config.h"

namespace quorvane::config {
namespace {

std::string_view kind_name(toml::Kind k) {
  switch (k) {
    case toml::Kind::String: return "string";
    case toml::Kind::Integer: return "integer";
    case toml::Kind::Float: return "float";
    case toml::Kind::Boolean: return "boolean";
    case toml::Kind::DateTime: return "datetime";
    case toml::Kind::Array: return "array";
    case toml::Kind::Table: return "table";
  }
  // Reached only for a kind outside the listed cases, and falls back to "table".
  return "table";
}

ReadResult<FusionMethod> from_word(const toml::Value& at, std::string_view word) {
  auto m = fusion_method_from_name(word);
  // The error is attached to `at`, which is the inner value in the table form, so the message
  // points there rather than at the outer table.
  if (!m) return err(reading::custom(at, std::move(m).error()));
  return *m;
}

struct FusionMethodReader {
  using value_type = FusionMethod;
  ReadResult<FusionMethod> operator()(const toml::Value& v) const { return deserialize_fusion_method(v); }
};

}  // namespace

Result<FusionMethod, std::string> fusion_method_from_name(std::string_view word) {
  if (word == "none") return FusionMethod::None;
  if (word == "rrf") return FusionMethod::Rrf;
  return err("unknown variant `" + std::string(word) + "`, expected `none` or `rrf`");
}

std::string_view fusion_method_name(FusionMethod method) {
  // Any value other than Rrf prints as "none".
  return method == FusionMethod::Rrf ? "rrf" : "none";
}

ReadResult<FusionMethod> deserialize_fusion_method(const toml::Value& v) {
  // If reading::overflow_of reports anything for v, that error is returned before any shape check.
  if (auto o = reading::overflow_of(v)) return err(std::move(*o));
  if (v.kind == toml::Kind::String) return from_word(v, v.text);
  if (v.kind != toml::Kind::Table) return err(reading::custom(v, "wanted string or table"));
  if (v.table.empty()) return err(reading::custom(v, "wanted exactly 1 element, found 0 elements"));
  if (v.table.size() > 1) return err(reading::custom(v, "wanted exactly 1 element, more than 1 element"));
  // The single entry's key is the method word; e.g. fusion_method = { rrf = {} } yields Rrf, while
  // { rrf = 1 } fails with "expected table, found integer".
  const auto& [word, inner] = v.table.front();
  auto method = from_word(inner, word);
  // The word is checked before the value, so { bogus = 1 } reports the unknown variant rather than
  // the integer.
  if (!method) return method;
  if (inner.kind == toml::Kind::Table) {
    if (!inner.table.empty()) return err(reading::custom(inner, "expected empty table"));
  } else if (inner.kind == toml::Kind::Array) {
    if (!inner.array.empty()) return err(reading::custom(inner, "expected empty array"));
  } else {
    return err(reading::custom(inner, "expected table, found " + std::string(kind_name(inner.kind))));
  }
  return method;
}

ReadResult<CascadeConfig> CascadeConfig::deserialize(const toml::Value& v) {
  using C = CascadeConfig;
  static const RecordDecl<C> decl = RecordDecl<C>("CascadeConfig")
                                        .key("enabled", &C::enabled, read::boolean)
                                        .key("min_score_threshold", &C::min_score_threshold, read::f32)
                                        .key("min_results", &C::min_results, read::usize)
                                        .key("max_cascade_depth", &C::max_cascade_depth, read::usize)
                                        .key("merge_cascade_results", &C::merge_cascade_results, read::boolean)
                                        .key("cascade_timeout_ms", &C::cascade_timeout_ms, read::u64)
                                        .key("fusion_method", &C::fusion_method, FusionMethodReader{})
                                        .key("rrf_k", &C::rrf_k, read::u32);
  return decl.read(v);
}

}  // namespace quorvane::config
