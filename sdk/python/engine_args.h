#pragma once
// Conversion of the eleven `Engine(...)` / `Engine.create(...)` arguments into EngineOptions.
#include "sdk/python/args.h"

#include <optional>
#include <string>
#include <variant>

#include "engine/engine_options.h"

namespace quorvane::py {

// Converted arguments; a `max_memory` text is kept as text until the options are built.
struct EngineArgs {
  engine::EngineOptions options;
  std::optional<std::string> max_memory_text;
};

// Matches and converts (errors raised with the parameter noted). Needs the interpreter lock.
std::optional<EngineArgs> convert_engine_args(const char* method, PyObject* args, PyObject* kwargs);

// Turns the captured `max_memory` text into bytes; the ValueError text on failure.
// Needs no interpreter lock.
std::optional<PendingError> finish_engine_options(EngineArgs& args);

}  // namespace quorvane::py
