/*
 * Turns the arguments of `Engine(...)` or `Engine.create(...)` into EngineOptions in two steps.
 * `convert_engine_args` matches positional and keyword arguments against the eleven names and
 * converts each value while the interpreter lock is held. A `max_memory` given as text is only
 * captured at that point. `finish_engine_options` runs after it, without the lock, to parse that
 * text and clamp `memory_fraction`.
 */
#include "sdk/python/engine_args.h"

#include "sdk/python/memory_text.h"

namespace quorvane::py {

std::optional<EngineArgs> convert_engine_args(const char* method, PyObject* args, PyObject* kwargs) {
  const ParamSpec spec{"Engine",
                       method,
                       {"config", "persist_path", "ttl", "stale_ttl", "context", "semantic", "threshold",
                        "max_entries", "max_memory", "memory_fraction", "dashboard_listen"},
                       0};
  // Slot i holds the argument for the i-th name in `spec`, so `v[8]` is `max_memory`, which is
  // converted separately below.
  PyObject* v[11];
  if (!match_args(spec, args, kwargs, v)) return std::nullopt;
  EngineArgs out;
  auto& o = out.options;
  // Converted as a double and narrowed to float only when it is present, so an absent threshold
  // leaves the option's own default untouched.
  std::optional<double> threshold;
  // The `||` chain stops at the first parameter that fails to convert, and later parameters are
  // never converted.
  if (!optional_param(v[0], "config", to_text, o.config) ||
      !optional_param(v[1], "persist_path", to_text, o.persist_path) ||
      !optional_param(v[2], "ttl", to_u64, o.ttl_secs) ||
      !optional_param(v[3], "stale_ttl", to_u64, o.stale_ttl_secs) ||
      !optional_param(v[4], "context", to_text, o.context) ||
      !optional_param(v[5], "semantic", to_flag, o.semantic) ||
      !optional_param(v[6], "threshold", to_real, threshold) ||
      !optional_param(v[7], "max_entries", to_u64, o.max_entries) ||
      !optional_param(v[9], "memory_fraction", to_real, o.memory_fraction) ||
      !optional_param(v[10], "dashboard_listen", to_text, o.dashboard_listen)) {
    return std::nullopt;
  }
  if (threshold) o.threshold = static_cast<float>(*threshold);
  // max_memory: an int in range first; otherwise a text, whose refusal carries no note.
  if (PyObject* mm = v[8]; mm != nullptr && mm != Py_None) {
    if (auto bytes = to_u64(mm)) {
      o.max_memory = *bytes;
    } else {
      // The failed `to_u64` left a Python error set, which must be cleared before the text
      // attempt. If `to_text` then fails, its error is the one the caller sees.
      PyErr_Clear();
      auto text = to_text(mm);
      if (!text) return std::nullopt;
      out.max_memory_text = std::move(*text);
    }
  }
  return out;
}

// The text is parsed before the clamp, and both steps work on the options in place. For example,
// `memory_fraction` 1.5 becomes 1.0 and -0.2 becomes 0.0.
std::optional<PendingError> finish_engine_options(EngineArgs& args) {
  if (args.max_memory_text) {
    auto bytes = parse_memory_text(*args.max_memory_text);
    if (!bytes) return PendingError::value("config: invalid max_memory: " + *args.max_memory_text);
    args.options.max_memory = *bytes;
  }
  if (auto& f = args.options.memory_fraction) {
    if (*f < 0.0) *f = 0.0;
    if (*f > 1.0) *f = 1.0;
  }
  return std::nullopt;
}

}  // namespace quorvane::py
