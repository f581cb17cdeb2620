#include "config/cascade_config.h"

namespace quorvane::config {

Result<FusionMethod, std::string> fusion_method_from_name(std::string_view word) {
  if (word == "none") return FusionMethod::None;
  if (word == "rrf") return FusionMethod::Rrf;
  return err("unknown variant `" + std::string(word) + "`, expected `none` or `rrf`");
}

std::string_view fusion_method_name(FusionMethod method) {
  return method == FusionMethod::Rrf ? "rrf" : "none";
}

}  // namespace quorvane::config
